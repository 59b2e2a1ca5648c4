/*
 * Fingerprints the image data of a JPEG with SHA-256, and builds and reads the comment text that
 * carries such a fingerprint. Reading and fingerprinting both start from scan_jpeg_segments. The
 * fingerprint covers bytes from the SOS segment on, so changing metadata segments ahead of it
 * leaves the value as it was.
 */
#include "glintrove/imaging/source_marker.h"

#include <algorithm>

#include "glintrove/common/digest.h"
#include "glintrove/imaging/byte_reader.h"
#include "glintrove/imaging/jpeg_segments.h"

namespace glintrove::imaging {

namespace {

constexpr std::size_t FINGERPRINT_HEX_CHARS = 64;

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string image_data_fingerprint(std::span<const std::uint8_t> scan_data) { return common::sha256_hex(scan_data); }

std::optional<std::string> jpeg_image_fingerprint(std::span<const std::uint8_t> jpeg) {
  const JpegSegmentScan scan = scan_jpeg_segments(jpeg);
  if (!scan.reached_sos()) return std::nullopt;
  const JpegSegmentView& sos = scan.segments.back();
  // A FormatError here means the end of the image could not be determined; the caller gets
  // nullopt, as for a file without SOS.
  try {
    const std::size_t end = find_image_end(jpeg, sos.marker_offset - 1);
    return image_data_fingerprint(jpeg.subspan(sos.offset, end - sos.offset));
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

std::string source_marker_payload(std::string_view fingerprint) {
  return std::string(SOURCE_MARKER_PREFIX) + std::string(fingerprint);
}

bool is_source_marker_payload(std::span<const std::uint8_t> payload) {
  return as_text(payload).starts_with(SOURCE_MARKER_PREFIX);
}

std::optional<std::string> source_marker_fingerprint(std::span<const std::uint8_t> jpeg) {
  for (const JpegSegmentView& segment : scan_jpeg_segments(jpeg).segments) {
    if (segment.marker != marker::COM || !is_source_marker_payload(segment.payload)) continue;
    const std::string_view value = as_text(segment.payload).substr(SOURCE_MARKER_PREFIX.size());
    // The first comment with the prefix decides. If its value is malformed, uppercase digits
    // included, later comments are not tried.
    if (value.size() != FINGERPRINT_HEX_CHARS || !is_lower_hex(value)) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace glintrove::imaging
