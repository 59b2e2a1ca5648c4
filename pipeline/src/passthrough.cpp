// Metadata carried from the camera JPEG into the encoder's output, segment by segment.

#include "glintrove/pipeline/passthrough.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "glintrove/common/files.h"
#include "glintrove/imaging/byte_reader.h"
#include "glintrove/imaging/exif.h"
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
constexpr std::uint16_t TIFF_TAG_EXIF_IFD = 34665;
constexpr std::uint16_t TIFF_SHORT = 3;
constexpr std::uint16_t TIFF_LONG = 4;
constexpr std::uint16_t TIFF_ASCII = 2;
constexpr std::size_t MAX_ICC_CHUNKS = 255;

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
    const bool duplicate = std::any_of(picked.begin(), picked.end(), [&](const TiffEntry& p) { return p.tag == entry.tag; });
    if (wanted && !duplicate && has_non_empty_value(entry)) picked.push_back(entry);
  }
  return picked;
}

class TiffWriter {
 public:
  explicit TiffWriter(ByteOrder order) : order_(order) {}

  void u16(std::uint16_t v) {
    if (order_ == ByteOrder::big_endian) {
      out_.push_back(static_cast<std::uint8_t>(v >> 8));
      out_.push_back(static_cast<std::uint8_t>(v & 0xFF));
    } else {
      out_.push_back(static_cast<std::uint8_t>(v & 0xFF));
      out_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  void u32(std::uint32_t v) {
    if (order_ == ByteOrder::big_endian) {
      u16(static_cast<std::uint16_t>(v >> 16));
      u16(static_cast<std::uint16_t>(v & 0xFFFF));
    } else {
      u16(static_cast<std::uint16_t>(v & 0xFFFF));
      u16(static_cast<std::uint16_t>(v >> 16));
    }
  }
  [[nodiscard]] std::size_t size() const { return out_.size(); }
  Bytes& bytes() { return out_; }

  // Writes an IFD at the current (word-aligned) position, its out-of-line values right after it, and
  // returns the position of each entry's value field so that a pointer can be patched in later.
  std::vector<std::size_t> ifd(std::vector<TiffEntry> entries) {
    std::sort(entries.begin(), entries.end(), [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
    const std::size_t start = out_.size();
    std::size_t data_at = start + 2 + entries.size() * 12 + 4;
    u16(static_cast<std::uint16_t>(entries.size()));
    std::vector<std::size_t> value_fields;
    Bytes data;
    for (const auto& entry : entries) {
      u16(entry.tag);
      u16(entry.type);
      u32(entry.count);
      value_fields.push_back(out_.size());
      if (entry.value.size() <= 4) {
        Bytes field = entry.value;
        field.resize(4, 0);
        out_.insert(out_.end(), field.begin(), field.end());
      } else {
        u32(static_cast<std::uint32_t>(data_at + data.size()));
        data.insert(data.end(), entry.value.begin(), entry.value.end());
        if (data.size() % 2 != 0) data.push_back(0);  // values begin on a word boundary
      }
    }
    u32(0);  // no next IFD: no thumbnail
    out_.insert(out_.end(), data.begin(), data.end());
    return value_fields;
  }

  // Overwrites the four bytes at `at` with `v`.
  void patch_u32(std::size_t at, std::uint32_t v) {
    TiffWriter field(order_);
    field.u32(v);
    std::copy(field.out_.begin(), field.out_.end(), out_.begin() + static_cast<std::ptrdiff_t>(at));
  }

 private:
  ByteOrder order_;
  Bytes out_;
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

bool holds_gainmap_or_marker_signal(const JpegSegment& segment) {
  return segment.contains(imaging::ISO_GAINMAP_MARKER_BYTES) || segment.contains(imaging::HDRGM_MARKER_BYTES) ||
         segment.contains(imaging::GOOGLE_CONTAINER_MARKER_BYTES) ||
         segment.contains(imaging::GOOGLE_CONTAINER_FALLBACK_MARKER_BYTES) ||
         segment.contains(imaging::WEB_OUTPUT_MARKER);
}

void append(std::vector<JpegSegment>& to, const std::vector<JpegSegment>& from) { to.insert(to.end(), from.begin(), from.end()); }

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
  std::erase_if(structure.segments, [](const JpegSegment& s) { return is_metadata_segment(s); });
  write_jpeg_structure(destination, structure);
}

void reinject_metadata(const fs::path& sooc_jpeg, const fs::path& encoded_jpeg) {
  const JpegStructure sooc = read_jpeg_structure(sooc_jpeg);
  JpegStructure encoded = read_jpeg_structure(encoded_jpeg);
  EncodedGroups groups = group_encoded_segments(encoded.segments);

  std::vector<JpegSegment> rebuilt = std::move(groups.output_prefix);
  for (const auto& segment : sooc.segments) {
    if (!is_metadata_segment(segment) || is_output_prefix_segment(segment) || is_xmp_segment(segment) ||
        is_mpf_segment(segment) || holds_gainmap_or_marker_signal(segment)) {
      continue;
    }
    rebuilt.push_back(segment);
  }
  append(rebuilt, groups.output_owned);
  append(rebuilt, groups.non_metadata);
  encoded.segments = std::move(rebuilt);
  write_jpeg_structure(encoded_jpeg, encoded);
}

void reinject_web_metadata(const fs::path& sooc_jpeg, const fs::path& encoded_jpeg) {
  const JpegStructure sooc = read_jpeg_structure(sooc_jpeg);
  JpegStructure encoded = read_jpeg_structure(encoded_jpeg);
  EncodedGroups groups = group_encoded_segments(encoded.segments);

  std::vector<JpegSegment> rebuilt = std::move(groups.output_prefix);
  if (const auto icc = join_icc_profile(sooc.segments)) append(rebuilt, make_icc_segments(*icc));
  for (const auto& segment : sooc.segments) {
    const std::uint8_t code = segment.marker();
    if (code == marker::APP13 || (code == marker::COM && !segment.contains(imaging::WEB_OUTPUT_MARKER))) {
      rebuilt.push_back(segment);
    }
  }
  if (const auto exif = build_web_exif_payload(sooc.segments)) {
    try {
      rebuilt.push_back(imaging::make_segment(marker::APP1, *exif));
    } catch (const imaging::FormatError& e) {
      throw PipelineError(e.what());
    }
  }
  // The marker goes in front of the encoder's own segments: the MPF offsets count from inside the MPF
  // segment, so nothing may be added between it and the end of the primary image.
  rebuilt.push_back(imaging::make_segment(marker::COM, to_bytes(imaging::WEB_OUTPUT_MARKER)));
  append(rebuilt, groups.output_owned);
  append(rebuilt, groups.non_metadata);
  encoded.segments = std::move(rebuilt);
  write_jpeg_structure(encoded_jpeg, encoded);
}

std::optional<Bytes> build_web_exif_payload(std::span<const JpegSegment> sooc_segments) {
  const auto exif_segment = std::find_if(sooc_segments.begin(), sooc_segments.end(), [](const JpegSegment& s) {
    return s.marker() == marker::APP1 && s.payload_starts_with(imaging::EXIF_APP1_PREFIX);
  });
  if (exif_segment == sooc_segments.end()) return std::nullopt;
  const auto tiff_bytes = exif_segment->payload().subspan(imaging::EXIF_APP1_PREFIX.size());

  ByteOrder order = ByteOrder::big_endian;
  std::vector<TiffEntry> root;
  std::vector<TiffEntry> exif;
  try {
    const imaging::ExifData data = imaging::ExifData::parse(tiff_bytes);
    order = data.order;
    root = pick(data.ifd0.entries, WEB_ROOT_EXIF_TAGS);
    exif = pick(data.exif.entries, WEB_EXIF_IFD_TAGS);
  } catch (const imaging::FormatError&) {
    // EXIF that is not readable TIFF: the new EXIF holds the orientation alone.
  }
  // The camera's orientation is not carried: the web base is already upright (CIPA DC-008, tag 274 = 1).
  root.push_back(short_entry(TIFF_TAG_ORIENTATION, 1, order));
  std::size_t pointer_slot = 0;
  if (!exif.empty()) {
    root.push_back(TiffEntry{TIFF_TAG_EXIF_IFD, TIFF_LONG, 1, Bytes(4, 0), order});
  }

  TiffWriter writer(order);
  writer.bytes().push_back(order == ByteOrder::big_endian ? 'M' : 'I');
  writer.bytes().push_back(order == ByteOrder::big_endian ? 'M' : 'I');
  writer.u16(42);
  writer.u32(8);
  std::vector<TiffEntry> sorted_root = root;
  std::sort(sorted_root.begin(), sorted_root.end(), [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
  const auto value_fields = writer.ifd(sorted_root);
  if (!exif.empty()) {
    for (std::size_t i = 0; i < sorted_root.size(); ++i) {
      if (sorted_root[i].tag == TIFF_TAG_EXIF_IFD) pointer_slot = value_fields[i];
    }
    if (writer.size() % 2 != 0) writer.bytes().push_back(0);
    writer.patch_u32(pointer_slot, static_cast<std::uint32_t>(writer.size()));
    (void)writer.ifd(exif);
  }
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
    const auto piece = profile.subspan(i * ICC_CHUNK_DATA_SIZE, std::min(ICC_CHUNK_DATA_SIZE, profile.size() - i * ICC_CHUNK_DATA_SIZE));
    Bytes payload = to_bytes(imaging::ICC_PROFILE_APP2_PREFIX);
    payload.push_back(static_cast<std::uint8_t>(i + 1));
    payload.push_back(static_cast<std::uint8_t>(count));
    payload.insert(payload.end(), piece.begin(), piece.end());
    segments.push_back(imaging::make_segment(marker::APP2, payload));
  }
  return segments;
}

}  // namespace glintrove::pipeline
