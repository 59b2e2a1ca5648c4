// Metadata carried from the camera JPEG into the encoder's output, segment by segment.

#include "glintrove/pipeline/passthrough.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>

#include "glintrove/common/files.h"
#include "glintrove/imaging/byte_reader.h"
#include "glintrove/imaging/byte_writer.h"
#include "glintrove/imaging/exif.h"
#include "glintrove/imaging/mpf.h"
#include "glintrove/imaging/source_marker.h"
#include "glintrove/imaging/xmp.h"
#include "glintrove/pipeline/errors.h"

namespace glintrove::pipeline {

namespace fs = std::filesystem;
using imaging::ByteOrder;
using imaging::Bytes;
using imaging::JpegSegment;
using imaging::JpegStructure;
namespace marker = imaging::marker;

namespace {

constexpr std::uint16_t TIFF_TAG_ORIENTATION = 274;
constexpr std::uint16_t TIFF_TAG_X_RESOLUTION = 282;
constexpr std::uint16_t TIFF_TAG_Y_RESOLUTION = 283;
constexpr std::uint16_t TIFF_TAG_RESOLUTION_UNIT = 296;
constexpr std::uint16_t TIFF_TAG_YCBCR_POSITIONING = 531;
constexpr std::uint16_t TIFF_TAG_EXIF_IFD = 34665;
constexpr std::uint16_t EXIF_TAG_EXIF_VERSION = 36864;
constexpr std::uint16_t EXIF_TAG_COMPONENTS_CONFIGURATION = 37121;
constexpr std::uint16_t EXIF_TAG_FLASHPIX_VERSION = 40960;
constexpr std::uint16_t EXIF_TAG_COLOR_SPACE = 40961;
constexpr std::uint16_t EXIF_TAG_PIXEL_X_DIMENSION = 40962;
constexpr std::uint16_t EXIF_TAG_PIXEL_Y_DIMENSION = 40963;
constexpr std::uint16_t TIFF_SHORT = 3;
constexpr std::uint16_t TIFF_LONG = 4;
constexpr std::uint16_t TIFF_ASCII = 2;
constexpr std::uint16_t TIFF_RATIONAL = 5;
constexpr std::uint16_t TIFF_UNDEFINED = 7;
constexpr std::uint16_t COLOR_SPACE_SRGB = 1;
constexpr std::uint16_t COLOR_SPACE_UNCALIBRATED = 0xFFFF;
constexpr std::size_t MAX_ICC_CHUNKS = 255;

// Namespaces whose properties describe a gain map or the images of a container: the output writes its own,
// and the camera's would describe images that do not come over.
constexpr std::string_view GAIN_MAP_XMP_NAMESPACES[] = {
    "http://ns.adobe.com/hdr-gain-map/1.0/", "http://ns.google.com/photos/1.0/container/",
    "http://ns.google.com/photos/1.0/container/item/", "http://ns.apple.com/HDRGainMap/1.0/"};
constexpr std::string_view XMP_TIFF_NAMESPACE = "http://ns.adobe.com/tiff/1.0/";
constexpr std::string_view XMP_EXIF_NAMESPACE = "http://ns.adobe.com/exif/1.0/";

Bytes read_bytes(const fs::path& path) {
  auto bytes = common::read_file_bytes(path);
  if (!bytes) throw std::runtime_error(bytes.error());
  return std::move(*bytes);
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

using TiffEntry = imaging::ExifEntry;

bool has_non_empty_value(const TiffEntry& entry) {
  if (entry.count == 0 || entry.value.empty()) return false;
  if (entry.type == TIFF_ASCII) {
    return std::any_of(entry.value.begin(), entry.value.end(), [](std::uint8_t c) { return c != 0 && c != ' '; });
  }
  return true;
}

std::vector<TiffEntry> pick(const std::vector<TiffEntry>& entries, std::span<const std::uint16_t> tags) {
  std::vector<TiffEntry> picked;
  for (const auto& entry : entries) {
    const bool wanted = std::find(tags.begin(), tags.end(), entry.tag) != tags.end();
    const bool duplicate =
        std::any_of(picked.begin(), picked.end(), [&](const TiffEntry& p) { return p.tag == entry.tag; });
    if (wanted && !duplicate && has_non_empty_value(entry)) picked.push_back(entry);
  }
  return picked;
}

class TiffWriter : public imaging::ByteWriter {
 public:
  explicit TiffWriter(ByteOrder order) : ByteWriter(order) {}

  // Writes an IFD at the current (word-aligned) position, its out-of-line values right after it, and
  // returns the position of each entry's value field so that a pointer can be patched in later.
  std::vector<std::size_t> ifd(std::vector<TiffEntry> entries) {
    std::sort(entries.begin(), entries.end(), [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
    Bytes& out = bytes();
    const std::size_t start = out.size();
    std::size_t data_at = start + 2 + entries.size() * 12 + 4;
    u16(static_cast<std::uint16_t>(entries.size()));
    std::vector<std::size_t> value_fields;
    Bytes data;
    for (const auto& entry : entries) {
      u16(entry.tag);
      u16(entry.type);
      u32(entry.count);
      value_fields.push_back(out.size());
      if (entry.value.size() <= 4) {
        Bytes field = entry.value;
        field.resize(4, 0);
        out.insert(out.end(), field.begin(), field.end());
      } else {
        u32(static_cast<std::uint32_t>(data_at + data.size()));
        data.insert(data.end(), entry.value.begin(), entry.value.end());
        if (data.size() % 2 != 0) data.push_back(0);  // values begin on a word boundary
      }
    }
    u32(0);  // no next IFD: no thumbnail
    out.insert(out.end(), data.begin(), data.end());
    return value_fields;
  }
};

TiffEntry short_entry(std::uint16_t tag, std::uint16_t value, ByteOrder order) {
  TiffEntry e{tag, TIFF_SHORT, 1, {}, order};
  if (order == ByteOrder::big_endian) {
    e.value = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
  } else {
    e.value = {static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>(value >> 8)};
  }
  return e;
}

TiffEntry long_entry(std::uint16_t tag, std::uint32_t value, ByteOrder order) {
  TiffWriter field(order);
  field.u32(value);
  return TiffEntry{tag, TIFF_LONG, 1, field.bytes(), order};
}

TiffEntry rational_entry(std::uint16_t tag, std::uint32_t numerator, std::uint32_t denominator, ByteOrder order) {
  TiffWriter field(order);
  field.u32(numerator);
  field.u32(denominator);
  return TiffEntry{tag, TIFF_RATIONAL, 1, field.bytes(), order};
}

TiffEntry undefined_entry(std::uint16_t tag, std::array<std::uint8_t, 4> value, ByteOrder order) {
  return TiffEntry{tag, TIFF_UNDEFINED, 4, Bytes(value.begin(), value.end()), order};
}

bool has_tag(const std::vector<TiffEntry>& entries, std::uint16_t tag) {
  return std::any_of(entries.begin(), entries.end(), [tag](const TiffEntry& e) { return e.tag == tag; });
}

// The camera's entry for `tag` when it has a usable value, else `fallback`.
TiffEntry camera_or(const imaging::ExifIfd& ifd, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                    TiffEntry fallback) {
  const TiffEntry* entry = ifd.find(tag);
  if (entry != nullptr && entry->type == type && entry->count == count && has_non_empty_value(*entry)) return *entry;
  return fallback;
}

bool is_source_marker(const JpegSegment& segment) {
  return segment.marker() == marker::COM && imaging::is_source_marker_payload(segment.payload());
}

// The mark of the camera JPEG this output is made from.
JpegSegment source_marker_segment(const JpegStructure& sooc) {
  return imaging::make_segment(
      marker::COM, to_bytes(imaging::source_marker_payload(imaging::image_data_fingerprint(sooc.scan_data))));
}

bool holds_gainmap_or_marker_signal(const JpegSegment& segment) {
  return segment.contains(imaging::ISO_GAINMAP_MARKER_BYTES) || segment.contains(imaging::HDRGM_MARKER_BYTES) ||
         segment.contains(imaging::GOOGLE_CONTAINER_MARKER_BYTES) ||
         segment.contains(imaging::GOOGLE_CONTAINER_FALLBACK_MARKER_BYTES) ||
         segment.contains(imaging::WEB_OUTPUT_MARKER) || is_source_marker(segment);
}

void append(std::vector<JpegSegment>& to, const std::vector<JpegSegment>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The encoder's segments sorted into the groups both passthroughs rebuild from.
struct EncodedGroups {
  std::vector<JpegSegment> output_prefix;
  std::vector<JpegSegment> output_owned;
  std::vector<JpegSegment> non_metadata;
};

EncodedGroups group_encoded_segments(const std::vector<JpegSegment>& segments) {
  EncodedGroups groups;
  for (const auto& segment : segments) {
    if (is_output_prefix_segment(segment)) {
      groups.output_prefix.push_back(segment);
    } else if (is_output_owned_segment(segment)) {
      groups.output_owned.push_back(segment);
    } else if (!is_metadata_segment(segment)) {
      groups.non_metadata.push_back(segment);
    }
    // Any other metadata segment of the encoder's output is dropped.
  }
  return groups;
}

}  // namespace

JpegStructure read_jpeg_structure(const fs::path& path) {
  const Bytes bytes = read_bytes(path);
  try {
    return imaging::parse_jpeg_structure(bytes, path.string());
  } catch (const imaging::FormatError& e) {
    throw PipelineError(e.what());
  }
}

void write_jpeg_structure(const fs::path& path, const JpegStructure& structure) {
  const Bytes bytes = structure.serialize();
  if (auto written = common::write_file_bytes(path, bytes); !written) throw std::runtime_error(written.error());
}

bool is_metadata_segment(const JpegSegment& segment) {
  const std::uint8_t code = segment.marker();
  return (code >= marker::APP0 && code <= marker::APP15) || code == marker::COM;
}

bool is_output_prefix_segment(const JpegSegment& segment) {
  const std::uint8_t code = segment.marker();
  return code == marker::APP0 || code == marker::APP14;
}

bool is_xmp_segment(const JpegSegment& segment) {
  return segment.marker() == marker::APP1 && (segment.payload_starts_with(imaging::XMP_APP1_PREFIX) ||
                                              segment.payload_starts_with(imaging::XMP_EXTENSION_APP1_PREFIX));
}

bool is_mpf_segment(const JpegSegment& segment) {
  return segment.marker() == marker::APP2 && segment.payload_starts_with(imaging::MPF_APP2_PREFIX);
}

bool is_output_owned_segment(const JpegSegment& segment) {
  // Only metadata segments: a table or frame header is never taken for the encoder's signalling.
  return is_metadata_segment(segment) && (is_mpf_segment(segment) || holds_gainmap_or_marker_signal(segment));
}

void strip_jpeg_metadata(const fs::path& sooc_jpeg, const fs::path& destination) {
  JpegStructure structure = read_jpeg_structure(sooc_jpeg);
  // The Adobe APP14 stays: its colour transform says whether the image data is YCbCr or RGB, so without it
  // the encoder would decode the camera's picture in other colours and compute the gain map against them.
  // The camera's own APP14 takes its place again in the output (see reinject_metadata).
  std::erase_if(structure.segments,
                [](const JpegSegment& s) { return is_metadata_segment(s) && s.marker() != marker::APP14; });
  write_jpeg_structure(destination, structure);
}

namespace {

bool is_standard_xmp_segment(const JpegSegment& segment) {
  return segment.marker() == marker::APP1 && segment.payload_starts_with(imaging::XMP_APP1_PREFIX);
}

bool is_gain_map_namespace(std::string_view uri) {
  return std::find(std::begin(GAIN_MAP_XMP_NAMESPACES), std::end(GAIN_MAP_XMP_NAMESPACES), uri) !=
         std::end(GAIN_MAP_XMP_NAMESPACES);
}

bool is_extended_xmp_note(const imaging::XmlName& name) {
  return name.uri == imaging::XMP_NOTE_NAMESPACE && name.local == "HasExtendedXMP";
}

// Properties the web output leaves out: its EXIF is upright, has no GPS and describes the smaller web
// image, so the camera's XMP copies of those values would contradict it.
bool is_left_out_of_web(const imaging::XmlName& name) {
  if (name.uri == XMP_TIFF_NAMESPACE) {
    return name.local == "Orientation" || name.local == "ImageWidth" || name.local == "ImageLength";
  }
  if (name.uri == XMP_EXIF_NAMESPACE) {
    return name.local.starts_with("GPS") || name.local == "PixelXDimension" || name.local == "PixelYDimension";
  }
  return false;
}

std::optional<std::vector<imaging::XmpProperty>> xmp_properties_of(const JpegSegment& segment) {
  const auto packet = imaging::standard_xmp_packet(segment.payload());
  if (!packet) return std::nullopt;
  return imaging::read_xmp_properties(*packet);
}

// The camera's XMP properties that an output carries: those of its standard packet and of the extended
// packet that one names, without gain-map and container properties, without the pointer to the camera's
// extended packet (the output writes its own), each property once.
std::vector<imaging::XmpProperty> camera_xmp_properties(std::span<const JpegSegment> sooc_segments, XmpScope scope) {
  std::vector<imaging::XmpProperty> found;
  for (const auto& segment : sooc_segments) {
    if (!is_standard_xmp_segment(segment)) continue;
    if (auto properties = xmp_properties_of(segment)) {
      found = std::move(*properties);
      break;
    }
  }
  if (const auto guid = imaging::extended_xmp_guid(found)) {
    std::vector<std::span<const std::uint8_t>> pieces;
    for (const auto& segment : sooc_segments) {
      if (segment.marker() == marker::APP1 && segment.payload_starts_with(imaging::XMP_EXTENSION_APP1_PREFIX)) {
        pieces.push_back(segment.payload());
      }
    }
    if (const auto extended = imaging::join_extended_xmp(pieces, *guid)) {
      if (auto more = imaging::read_xmp_properties(*extended)) found.insert(found.end(), more->begin(), more->end());
    }
  }
  std::vector<imaging::XmpProperty> kept;
  for (auto& property : found) {
    if (is_gain_map_namespace(property.name.uri) || is_extended_xmp_note(property.name)) continue;
    if (scope == XmpScope::web && is_left_out_of_web(property.name)) continue;
    const bool seen =
        std::any_of(kept.begin(), kept.end(), [&](const imaging::XmpProperty& k) { return k.name == property.name; });
    if (!seen) kept.push_back(std::move(property));
  }
  return kept;
}

JpegSegment xmp_segment(std::string_view packet) {
  Bytes payload = to_bytes(imaging::XMP_APP1_PREFIX);
  payload.insert(payload.end(), packet.begin(), packet.end());
  return imaging::make_segment(marker::APP1, payload);
}

// The encoder's own segments with the camera's XMP properties merged into its primary XMP packet.
std::vector<JpegSegment> with_camera_xmp(const std::vector<JpegSegment>& output_owned,
                                         std::span<const JpegSegment> sooc_segments, XmpScope scope) {
  std::vector<JpegSegment> out;
  bool merged = false;
  for (const auto& segment : output_owned) {
    if (!merged && is_standard_xmp_segment(segment) && segment.contains(imaging::HDRGM_MARKER_BYTES)) {
      append(out, merge_camera_xmp(sooc_segments, segment, scope));
      merged = true;
    } else {
      out.push_back(segment);
    }
  }
  return out;
}

// Whether the encoded primary image is the camera JPEG's image data: the same frame, tables and scan.
bool same_image_data(const JpegStructure& sooc, const JpegStructure& encoded) {
  if (sooc.scan_data != encoded.scan_data) return false;
  std::vector<const JpegSegment*> a;
  std::vector<const JpegSegment*> b;
  for (const auto& s : sooc.segments) {
    if (!is_metadata_segment(s)) a.push_back(&s);
  }
  for (const auto& s : encoded.segments) {
    if (!is_metadata_segment(s)) b.push_back(&s);
  }
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const JpegSegment* x, const JpegSegment* y) { return x->bytes == y->bytes; });
}

// The first MPF segment and where its marker byte (the 0xFF before the APP2 code) lies in the serialized file.
std::optional<std::pair<std::size_t, std::size_t>> mpf_segment_and_header(const JpegStructure& structure) {
  std::size_t position = 2;  // SOI
  for (std::size_t i = 0; i < structure.segments.size(); ++i) {
    const JpegSegment& segment = structure.segments[i];
    if (is_mpf_segment(segment)) {
      const std::size_t payload_at = segment.bytes.size() - segment.payload().size();
      return std::pair{i, position + payload_at - 4};  // 0xFF, 0xE2 and the 2-byte length
    }
    position += segment.bytes.size();
  }
  return std::nullopt;
}

}  // namespace

std::vector<JpegSegment> merge_camera_xmp(std::span<const JpegSegment> sooc_segments, const JpegSegment& encoder_xmp,
                                          XmpScope scope) {
  std::vector<imaging::XmpProperty> camera = camera_xmp_properties(sooc_segments, scope);
  if (camera.empty()) return {encoder_xmp};
  const auto encoder = xmp_properties_of(encoder_xmp);
  if (!encoder) return {encoder_xmp};
  // The encoder's properties stay in the standard packet, where gain-map readers look for them.
  std::vector<imaging::XmpProperty> merged = *encoder;
  merged.insert(merged.end(), camera.begin(), camera.end());
  std::string packet = imaging::write_xmp_packet(merged);
  if (packet.size() <= imaging::XMP_MAX_STANDARD_PACKET) return {xmp_segment(packet)};

  // Too large for one segment (XMP part 3, 7.3.2): the largest camera properties move to an extended packet
  // until the standard one fits with the pointer to it.
  std::vector<std::size_t> by_size(camera.size());
  std::vector<std::size_t> sizes(camera.size());
  for (std::size_t i = 0; i < camera.size(); ++i) {
    by_size[i] = i;
    sizes[i] = imaging::write_xmp_packet(std::span(&camera[i], 1)).size();
  }
  std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  imaging::XmpProperty note{
      {std::string(imaging::XMP_NOTE_NAMESPACE), "HasExtendedXMP", "xmpNote"}, std::string(32, '0'), {}};
  std::vector<bool> moved(camera.size(), false);
  const auto standard_part = [&] {
    std::vector<imaging::XmpProperty> part = *encoder;
    for (std::size_t i = 0; i < camera.size(); ++i) {
      if (!moved[i]) part.push_back(camera[i]);
    }
    part.push_back(note);
    return part;
  };
  bool fits = false;
  for (const std::size_t i : by_size) {
    moved[i] = true;
    if (imaging::write_xmp_packet(standard_part()).size() <= imaging::XMP_MAX_STANDARD_PACKET) {
      fits = true;
      break;
    }
  }
  if (!fits) throw PipelineError("The gain-map XMP does not fit into one JPEG segment.");
  std::vector<imaging::XmpProperty> extended_part;
  for (std::size_t i = 0; i < camera.size(); ++i) {
    if (moved[i]) extended_part.push_back(camera[i]);
  }
  const std::string extended = imaging::write_xmp_packet(extended_part);
  const std::string guid = imaging::extended_xmp_guid_of(extended);
  note.attribute_value = guid;
  std::vector<JpegSegment> segments = {xmp_segment(imaging::write_xmp_packet(standard_part()))};
  for (const auto& payload : imaging::extended_xmp_payloads(extended, guid)) {
    segments.push_back(imaging::make_segment(marker::APP1, payload));
  }
  return segments;
}

std::optional<JpegSegment> without_gain_map_xmp(const JpegSegment& segment) {
  if (!is_standard_xmp_segment(segment)) return std::nullopt;
  const auto properties = xmp_properties_of(segment);
  if (!properties) return std::nullopt;
  std::vector<imaging::XmpProperty> kept;
  for (const auto& property : *properties) {
    if (!is_gain_map_namespace(property.name.uri)) kept.push_back(property);
  }
  if (kept.empty()) return std::nullopt;
  return xmp_segment(imaging::write_xmp_packet(kept));
}

void update_mpf_index(const JpegStructure& original, JpegStructure& rebuilt) {
  const auto before = mpf_segment_and_header(original);
  const auto after = mpf_segment_and_header(rebuilt);
  if (!before || !after) return;
  JpegSegment& segment = rebuilt.segments[after->first];
  imaging::MpfIndex index;
  try {
    index = imaging::MpfIndex::parse_payload(segment.payload());
  } catch (const imaging::FormatError&) {
    return;  // an index that cannot be read is left as it is; validation reports it
  }
  const std::size_t old_primary = original.primary_size();
  const std::size_t new_primary = rebuilt.primary_size();
  const std::size_t list_at = segment.bytes.size() - segment.payload().size() + imaging::MPF_APP2_PREFIX.size() +
                              index.positions.entry_list_offset;
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const std::size_t entry_at = list_at + i * imaging::MPF_ENTRY_SIZE;
    if (i == 0) {
      // CIPA DC-007, 5.2.3.3.2: the size of the first image is that of the whole primary image, SOI to EOI.
      if (new_primary <= UINT32_MAX)
        imaging::store_u32(segment.bytes, entry_at + 4, index.order, static_cast<std::uint32_t>(new_primary));
      continue;
    }
    // Images after the primary lie in the trailing data, which is unchanged: they keep their place in it.
    const std::size_t old_position = imaging::mpf_image_offset(before->second, i, index.entries[i]);
    if (old_position < old_primary) continue;
    const std::size_t new_position = new_primary + (old_position - old_primary);
    if (new_position < imaging::mpf_header_position(after->second)) continue;
    const std::size_t offset = imaging::mpf_entry_offset(after->second, new_position);
    if (offset > UINT32_MAX) continue;
    imaging::store_u32(segment.bytes, entry_at + 8, index.order, static_cast<std::uint32_t>(offset));
  }
}

void reinject_metadata(const fs::path& sooc_jpeg, const fs::path& encoded_jpeg) {
  const JpegStructure sooc = read_jpeg_structure(sooc_jpeg);
  const JpegStructure encoded = read_jpeg_structure(encoded_jpeg);
  EncodedGroups groups = group_encoded_segments(encoded.segments);

  // The camera's APP0 (JFIF) and APP14 (Adobe) describe its image data (density, colour transform): while
  // the primary image is that data, they come back in the camera's order instead of the encoder's.
  const bool camera_prefix =
      same_image_data(sooc, encoded) && std::any_of(sooc.segments.begin(), sooc.segments.end(),
                                                    [](const JpegSegment& s) { return is_output_prefix_segment(s); });
  std::vector<JpegSegment> rebuilt;
  if (!camera_prefix) rebuilt = std::move(groups.output_prefix);
  for (const auto& segment : sooc.segments) {
    if (!is_metadata_segment(segment) || (is_output_prefix_segment(segment) && !camera_prefix) ||
        is_xmp_segment(segment) || is_mpf_segment(segment) || holds_gainmap_or_marker_signal(segment)) {
      continue;
    }
    rebuilt.push_back(segment);
  }
  // The source mark goes in front of the encoder's own segments, where it leaves the MPF offsets exact.
  rebuilt.push_back(source_marker_segment(sooc));
  append(rebuilt, with_camera_xmp(groups.output_owned, sooc.segments, XmpScope::master));
  append(rebuilt, groups.non_metadata);
  JpegStructure result{std::move(rebuilt), encoded.scan_data, encoded.trailing};
  update_mpf_index(encoded, result);
  write_jpeg_structure(encoded_jpeg, result);
}

void reinject_web_metadata(const fs::path& sooc_jpeg, const fs::path& encoded_jpeg) {
  const JpegStructure sooc = read_jpeg_structure(sooc_jpeg);
  const JpegStructure encoded = read_jpeg_structure(encoded_jpeg);
  EncodedGroups groups = group_encoded_segments(encoded.segments);

  std::vector<JpegSegment> rebuilt = std::move(groups.output_prefix);
  if (const auto icc = join_icc_profile(sooc.segments)) append(rebuilt, make_icc_segments(*icc));
  for (const auto& segment : sooc.segments) {
    const std::uint8_t code = segment.marker();
    if (code == marker::APP13 ||
        (code == marker::COM && !segment.contains(imaging::WEB_OUTPUT_MARKER) && !is_source_marker(segment))) {
      rebuilt.push_back(segment);
    }
  }
  if (const auto exif = build_web_exif_payload(sooc.segments, frame_size(encoded.segments))) {
    try {
      rebuilt.push_back(imaging::make_segment(marker::APP1, *exif));
    } catch (const imaging::FormatError& e) {
      throw PipelineError(e.what());
    }
  }
  // The marker goes in front of the encoder's own segments: the MPF offsets count from inside the MPF
  // segment, so nothing may be added between it and the end of the primary image.
  rebuilt.push_back(imaging::make_segment(marker::COM, to_bytes(imaging::WEB_OUTPUT_MARKER)));
  rebuilt.push_back(source_marker_segment(sooc));
  append(rebuilt, with_camera_xmp(groups.output_owned, sooc.segments, XmpScope::web));
  append(rebuilt, groups.non_metadata);
  JpegStructure result{std::move(rebuilt), encoded.scan_data, encoded.trailing};
  update_mpf_index(encoded, result);
  write_jpeg_structure(encoded_jpeg, result);
}

ImageSize frame_size(std::span<const JpegSegment> segments) {
  for (const auto& segment : segments) {
    const std::uint8_t code = segment.marker();
    // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC): precision, height, width.
    if (code < 0xC0 || code > 0xCF || code == 0xC4 || code == 0xC8 || code == 0xCC) continue;
    const auto payload = segment.payload();
    if (payload.size() < 5) break;
    imaging::ByteReader reader(payload);
    reader.skip(1);
    const std::uint16_t height = reader.u16();
    const std::uint16_t width = reader.u16();
    return {width, height};
  }
  return {};
}

std::optional<Bytes> build_web_exif_payload(std::span<const JpegSegment> sooc_segments, ImageSize pixel_size) {
  const auto exif_segment = std::find_if(sooc_segments.begin(), sooc_segments.end(), [](const JpegSegment& s) {
    return s.marker() == marker::APP1 && s.payload_starts_with(imaging::EXIF_APP1_PREFIX);
  });
  if (exif_segment == sooc_segments.end()) return std::nullopt;
  const auto tiff_bytes = exif_segment->payload().subspan(imaging::EXIF_APP1_PREFIX.size());

  imaging::ExifData camera;
  std::vector<TiffEntry> root;
  std::vector<TiffEntry> exif;
  try {
    camera = imaging::ExifData::parse(tiff_bytes);
    root = pick(camera.ifd0.entries, WEB_ROOT_EXIF_TAGS);
    exif = pick(camera.exif.entries, WEB_EXIF_IFD_TAGS);
  } catch (const imaging::FormatError&) {
    // EXIF that is not readable TIFF: the new EXIF holds the orientation and the required tags alone.
    camera = imaging::ExifData{};
  }
  const ByteOrder order = camera.order;
  // The camera's orientation is not carried: the web base is already upright (CIPA DC-008, tag 274 = 1).
  root.push_back(short_entry(TIFF_TAG_ORIENTATION, 1, order));
  // The tags EXIF requires of a compressed primary image (CIPA DC-008, 4.6.5): the camera's resolution
  // when it has one; chroma positioning, component order and pixel size describe the web base itself,
  // which is a freshly encoded YCbCr JPEG with centred chroma.
  root.push_back(camera_or(camera.ifd0, TIFF_TAG_X_RESOLUTION, TIFF_RATIONAL, 1,
                           rational_entry(TIFF_TAG_X_RESOLUTION, 72, 1, order)));
  root.push_back(camera_or(camera.ifd0, TIFF_TAG_Y_RESOLUTION, TIFF_RATIONAL, 1,
                           rational_entry(TIFF_TAG_Y_RESOLUTION, 72, 1, order)));
  root.push_back(
      camera_or(camera.ifd0, TIFF_TAG_RESOLUTION_UNIT, TIFF_SHORT, 1, short_entry(TIFF_TAG_RESOLUTION_UNIT, 2, order)));
  root.push_back(short_entry(TIFF_TAG_YCBCR_POSITIONING, 1, order));
  exif.push_back(camera_or(camera.exif, EXIF_TAG_EXIF_VERSION, TIFF_UNDEFINED, 4,
                           undefined_entry(EXIF_TAG_EXIF_VERSION, {'0', '2', '3', '2'}, order)));
  exif.push_back(camera_or(camera.exif, EXIF_TAG_FLASHPIX_VERSION, TIFF_UNDEFINED, 4,
                           undefined_entry(EXIF_TAG_FLASHPIX_VERSION, {'0', '1', '0', '0'}, order)));
  exif.push_back(undefined_entry(EXIF_TAG_COMPONENTS_CONFIGURATION, {1, 2, 3, 0}, order));
  if (!has_tag(exif, EXIF_TAG_COLOR_SPACE)) {
    // Without the camera's word, an embedded profile means "uncalibrated" (the profile says what it is).
    const bool has_profile = join_icc_profile(sooc_segments).has_value();
    exif.push_back(short_entry(EXIF_TAG_COLOR_SPACE, has_profile ? COLOR_SPACE_UNCALIBRATED : COLOR_SPACE_SRGB, order));
  }
  exif.push_back(long_entry(EXIF_TAG_PIXEL_X_DIMENSION, pixel_size.width, order));
  exif.push_back(long_entry(EXIF_TAG_PIXEL_Y_DIMENSION, pixel_size.height, order));
  root.push_back(TiffEntry{TIFF_TAG_EXIF_IFD, TIFF_LONG, 1, Bytes(4, 0), order});

  TiffWriter writer(order);
  writer.bytes().push_back(order == ByteOrder::big_endian ? 'M' : 'I');
  writer.bytes().push_back(order == ByteOrder::big_endian ? 'M' : 'I');
  writer.u16(42);
  writer.u32(8);
  std::sort(root.begin(), root.end(), [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
  const auto value_fields = writer.ifd(root);
  std::size_t pointer_slot = 0;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root[i].tag == TIFF_TAG_EXIF_IFD) pointer_slot = value_fields[i];
  }
  if (writer.size() % 2 != 0) writer.bytes().push_back(0);
  writer.patch_u32(pointer_slot, static_cast<std::uint32_t>(writer.size()));
  (void)writer.ifd(exif);
  Bytes payload = to_bytes(imaging::EXIF_APP1_PREFIX);
  payload.insert(payload.end(), writer.bytes().begin(), writer.bytes().end());
  return payload;
}

std::optional<Bytes> join_icc_profile(std::span<const JpegSegment> segments) {
  // ICC.1 Annex B.4: each chunk carries its sequence number (from 1) and the chunk count.
  std::map<std::uint8_t, std::span<const std::uint8_t>> chunks;
  std::size_t expected_count = 0;
  for (const auto& segment : segments) {
    if (segment.marker() != marker::APP2 || !segment.payload_starts_with(imaging::ICC_PROFILE_APP2_PREFIX)) continue;
    const auto payload = segment.payload();
    if (payload.size() < imaging::ICC_PROFILE_APP2_PREFIX.size() + 2) return std::nullopt;
    const std::uint8_t sequence = payload[imaging::ICC_PROFILE_APP2_PREFIX.size()];
    const std::uint8_t count = payload[imaging::ICC_PROFILE_APP2_PREFIX.size() + 1];
    if (sequence == 0 || count == 0 || sequence > count) return std::nullopt;
    if (expected_count != 0 && count != expected_count) return std::nullopt;
    expected_count = count;
    if (!chunks.emplace(sequence, payload.subspan(imaging::ICC_PROFILE_APP2_PREFIX.size() + 2)).second) {
      return std::nullopt;  // the same chunk twice
    }
  }
  if (chunks.empty() || chunks.size() != expected_count) return std::nullopt;
  Bytes profile;
  for (const auto& [sequence, data] : chunks) profile.insert(profile.end(), data.begin(), data.end());
  if (profile.empty()) return std::nullopt;
  return profile;
}

std::vector<JpegSegment> make_icc_segments(std::span<const std::uint8_t> profile) {
  std::vector<JpegSegment> segments;
  if (profile.empty()) return segments;
  const std::size_t count = (profile.size() + ICC_CHUNK_DATA_SIZE - 1) / ICC_CHUNK_DATA_SIZE;
  if (count > MAX_ICC_CHUNKS) {
    throw PipelineError(
        fmt::format("ICC profile of {} bytes is too large to embed in a JPEG (at most 255 chunks).", profile.size()));
  }
  for (std::size_t i = 0; i < count; ++i) {
    const auto piece = profile.subspan(i * ICC_CHUNK_DATA_SIZE,
                                       std::min(ICC_CHUNK_DATA_SIZE, profile.size() - i * ICC_CHUNK_DATA_SIZE));
    Bytes payload = to_bytes(imaging::ICC_PROFILE_APP2_PREFIX);
    payload.push_back(static_cast<std::uint8_t>(i + 1));
    payload.push_back(static_cast<std::uint8_t>(count));
    payload.insert(payload.end(), piece.begin(), piece.end());
    segments.push_back(imaging::make_segment(marker::APP2, payload));
  }
  return segments;
}

}  // namespace glintrove::pipeline
