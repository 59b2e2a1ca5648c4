#include "gainmap/container.h"

#include <optional>
#include <string>

#include "gainmap/iso21496.h"
#include "gainmap/xmp.h"
#include "glintrove/imaging/byte_reader.h"
#include "glintrove/imaging/mpf.h"

namespace gainmap {
namespace {

namespace im = glintrove::imaging;
using im::ByteReader;
using im::FormatError;

// Segments of the base that the container writes itself.
bool replaced_by_container(const im::JpegSegment& segment) {
  const auto payload = segment.payload();
  switch (segment.marker()) {
    case im::marker::APP1:
      return im::starts_with_bytes(payload, im::XMP_APP1_PREFIX) ||
             im::starts_with_bytes(payload, im::XMP_EXTENSION_APP1_PREFIX);
    case im::marker::APP2:
      return im::starts_with_bytes(payload, im::MPF_APP2_PREFIX) || is_iso_payload(payload);
    default:
      return false;
  }
}

bool is_app_or_com(std::uint8_t m) { return (m >= im::marker::APP0 && m <= im::marker::APP15) || m == im::marker::COM; }

void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void append_segment(Bytes& out, std::uint8_t marker_code, std::span<const std::uint8_t> payload) {
  try {
    append(out, im::make_segment(marker_code, payload).bytes);
  } catch (const FormatError& e) {
    throw Error(std::string("cannot write a gain-map JPEG segment: ") + e.what());
  }
}

// The MPF payload (after "MPF\0") for the primary and the gain map (CIPA DC-007, big-endian).
Bytes mpf_payload(std::uint32_t primary_size, std::uint32_t gain_map_size, std::uint32_t gain_map_offset) {
  im::MpfIndex index;
  index.order = im::ByteOrder::big_endian;
  index.entries.push_back({im::MPF_ATTRIBUTE_PRIMARY, primary_size, 0, 0, 0});
  index.entries.push_back({im::MPF_ATTRIBUTE_UNDEFINED, gain_map_size, gain_map_offset, 0, 0});
  return index.serialize_payload();
}

// The marker segments of an image's header up to its first SOS (the SOS view last).
std::vector<im::JpegSegmentView> read_header(std::span<const std::uint8_t> image) {
  im::JpegSegmentScan scan = im::scan_jpeg_segments(image);
  if (!scan.reached_sos()) throw FormatError(scan.failure_text("JPEG data"));
  return std::move(scan.segments);
}

struct ImageMetadata {
  std::optional<GainMapMetadata> iso;
  std::optional<GainMapMetadata> xmp;
};

// The ISO 21496-1 record when the image has one, else the first XMP packet with hdrgm values: the packets
// are not read when the record is there, so that a damaged packet beside a valid record does not hide it.
ImageMetadata read_image_metadata(const std::vector<im::JpegSegmentView>& header) {
  ImageMetadata found;
  std::vector<std::string_view> packets;
  for (const auto& s : header) {
    if (s.marker == im::marker::APP2 && is_iso_payload(s.payload) && !found.iso) {
      found.iso = parse_iso_payload(s.payload);
    } else if (s.marker == im::marker::APP1) {
      if (const auto packet = xmp_packet(s.payload)) packets.push_back(*packet);
    }
  }
  if (found.iso) return found;
  for (const auto packet : packets) {
    found.xmp = parse_gain_map_xmp(packet);
    if (found.xmp) break;
  }
  return found;
}

struct Candidate {
  std::size_t offset;
  std::size_t length;
};

std::string describe_range(const Candidate& c, std::size_t file_size) {
  return "the gain-map image (" + std::to_string(c.length) + " bytes at byte " + std::to_string(c.offset) +
         ") lies beyond the end of the file (" + std::to_string(file_size) + " bytes)";
}

}  // namespace

Bytes assemble_gain_map_jpeg(const im::JpegStructure& base, std::span<const std::uint8_t> gain_map_jpeg,
                             const GainMapMetadata& metadata) {
  if (gain_map_jpeg.size() < 4 || gain_map_jpeg[0] != 0xFF || gain_map_jpeg[1] != im::marker::SOI) {
    throw Error("the encoded gain map is not a JPEG");
  }
  // Gain-map image: SOI, XMP, full ISO record, then the encoded map after its own SOI.
  Bytes gain_map;
  gain_map.reserve(gain_map_jpeg.size() + 2048);
  gain_map.push_back(0xFF);
  gain_map.push_back(im::marker::SOI);
  append_segment(gain_map, im::marker::APP1, xmp_payload(gain_map_xmp(metadata)));
  append_segment(gain_map, im::marker::APP2, iso_metadata_payload(metadata));
  append(gain_map, gain_map_jpeg.subspan(2));

  // Primary: SOI, the base's APP and COM segments (a leading JFIF stays first), XMP, ISO version record,
  // MPF, then the base's tables and scan. Nothing but tables and scan follows the MPF segment, so its
  // offsets stay exact when metadata segments are later added or moved in front of the tables.
  Bytes primary;
  primary.reserve(base.primary_size() + 4096);
  primary.push_back(0xFF);
  primary.push_back(im::marker::SOI);
  for (const auto& segment : base.segments) {
    if (is_app_or_com(segment.marker()) && !replaced_by_container(segment)) append(primary, segment.bytes);
  }
  append_segment(primary, im::marker::APP1, xmp_payload(primary_xmp(gain_map.size())));
  append_segment(primary, im::marker::APP2, iso_version_payload());
  const std::size_t mpf_position = primary.size();
  const std::size_t mpf_segment_size = 4 + mpf_payload(0, 0, 0).size();
  std::size_t tables_size = 0;
  for (const auto& segment : base.segments) {
    if (!is_app_or_com(segment.marker())) tables_size += segment.bytes.size();
  }
  const std::size_t primary_size = mpf_position + mpf_segment_size + tables_size + base.scan_data.size();
  const std::size_t gain_map_offset = im::mpf_entry_offset(mpf_position, primary_size);
  if (primary_size > UINT32_MAX || gain_map.size() > UINT32_MAX) throw Error("the gain-map JPEG would exceed 4 GiB");
  append_segment(primary, im::marker::APP2,
                 mpf_payload(static_cast<std::uint32_t>(primary_size), static_cast<std::uint32_t>(gain_map.size()),
                             static_cast<std::uint32_t>(gain_map_offset)));
  for (const auto& segment : base.segments) {
    if (!is_app_or_com(segment.marker())) append(primary, segment.bytes);
  }
  append(primary, base.scan_data);
  if (primary.size() != primary_size) throw Error("internal error: primary image size mismatch");
  primary.insert(primary.end(), gain_map.begin(), gain_map.end());
  return primary;
}

GainMapJpeg read_gain_map_jpeg(std::span<const std::uint8_t> file) {
  if (file.size() < 4 || file[0] != 0xFF || file[1] != im::marker::SOI) throw FormatError("not a JPEG file");
  const auto primary = read_header(file);

  std::vector<Candidate> candidates;
  std::optional<std::string> unreachable;
  const auto consider = [&](Candidate c) {
    if (c.offset >= file.size() || c.length > file.size() - c.offset) {
      if (!unreachable) unreachable = describe_range(c, file.size());
      return;
    }
    candidates.push_back(c);
  };

  const auto mpf = im::locate_mpf_segment(file);
  if (mpf) {
    const auto index = im::MpfIndex::parse_payload(mpf->payload(file));
    for (std::size_t i = 1; i < index.entries.size(); ++i) {
      consider({im::mpf_image_offset(mpf->segment_position, i, index.entries[i]), index.entries[i].size});
    }
  }
  if (!mpf) {
    for (const auto& s : primary) {
      if (s.marker != im::marker::APP1) continue;
      const auto packet = xmp_packet(s.payload);
      if (!packet) continue;
      const auto items = parse_container_directory(*packet);
      // Items after the primary are stored back to back at the end of the file, in directory order.
      std::size_t tail = 0;
      for (std::size_t i = items.size(); i-- > 1;) {
        tail += items[i].length;
        if (items[i].semantic == "GainMap" && items[i].length > 0) {
          if (tail <= file.size()) {
            consider({file.size() - tail, items[i].length});
          } else {
            unreachable = "the container directory lists more bytes than the file holds";
          }
        }
      }
      break;
    }
  }
  if (candidates.empty() && !unreachable) {
    const std::size_t end = im::find_image_end(file, primary.back().marker_offset - 1);
    if (end < file.size()) consider({end, file.size() - end});
  }
  if (candidates.empty()) throw FormatError(unreachable.value_or("the file holds no gain-map image"));

  for (const auto& c : candidates) {
    const auto image = file.subspan(c.offset, c.length);
    if (image.size() < 2 || image[0] != 0xFF || image[1] != im::marker::SOI) continue;
    const ImageMetadata found = read_image_metadata(read_header(image));
    if (!found.iso && !found.xmp) continue;
    GainMapJpeg result;
    result.gain_map = image;
    result.gain_map_offset = c.offset;
    result.from_iso = found.iso.has_value();
    result.metadata = found.iso ? *found.iso : *found.xmp;
    if (const auto error = validation_error(result.metadata)) throw FormatError(*error);
    return result;
  }
  throw FormatError("the second image carries no gain-map metadata");
}

}  // namespace gainmap
