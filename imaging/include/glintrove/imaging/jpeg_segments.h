#pragma once
// JPEG files edited at the level of marker segments, never re-encoding image data.
// A file reads as: SOI, the marker segments before the first SOS, the scan data (SOS through the EOI that
// ends the image data), and trailing data (for gain-map JPEGs the secondary images).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glintrove/imaging/byte_reader.h"

namespace glintrove::imaging {

using Bytes = std::vector<std::uint8_t>;

namespace marker {
inline constexpr std::uint8_t SOI = 0xD8;
inline constexpr std::uint8_t EOI = 0xD9;
inline constexpr std::uint8_t SOS = 0xDA;
inline constexpr std::uint8_t DQT = 0xDB;
inline constexpr std::uint8_t DHT = 0xC4;
inline constexpr std::uint8_t DRI = 0xDD;
inline constexpr std::uint8_t SOF0 = 0xC0;
inline constexpr std::uint8_t APP0 = 0xE0;
inline constexpr std::uint8_t APP1 = 0xE1;
inline constexpr std::uint8_t APP2 = 0xE2;
inline constexpr std::uint8_t APP13 = 0xED;
inline constexpr std::uint8_t APP14 = 0xEE;
inline constexpr std::uint8_t APP15 = 0xEF;
inline constexpr std::uint8_t COM = 0xFE;
}  // namespace marker

// One marker segment exactly as it stands in the file: from its first 0xFF (fill bytes included) through
// the end of its payload. Standalone markers (0x01, RST0..RST7) have no length and no payload.
struct JpegSegment {
  Bytes bytes;

  // The marker code (the byte after the last fill 0xFF).
  [[nodiscard]] std::uint8_t marker() const;
  // The payload after the marker and the 2-byte length; empty for standalone markers.
  [[nodiscard]] std::span<const std::uint8_t> payload() const;
  [[nodiscard]] bool payload_starts_with(std::string_view prefix) const;
  [[nodiscard]] bool contains(std::string_view needle) const;
};

// One marker segment as it stands in scanned bytes, without owning them. Offsets count from the start of
// the scanned span.
struct JpegSegmentView {
  std::size_t offset = 0;         // the segment's first 0xFF (fill bytes included)
  std::size_t marker_offset = 0;  // the marker code (after the last fill 0xFF)
  std::uint8_t marker = 0;
  std::size_t payload_offset = 0;         // after the 2-byte length; marker_offset + 1 for standalone markers
  std::span<const std::uint8_t> payload;  // empty for standalone markers; clipped to the data for SOS
  std::size_t end = 0;                    // just past the payload

  // Where the 2-byte big-endian segment length stands (meaningless for standalone markers).
  [[nodiscard]] std::size_t length_offset() const { return marker_offset + 1; }
  [[nodiscard]] bool payload_starts_with(std::string_view prefix) const;
};

// Why a scan of the marker segments stopped.
enum class JpegScanEnd {
  sos,               // the start of scan was reached: the last view is the SOS header
  not_jpeg,          // the data does not begin with FF D8
  not_a_marker,      // a byte other than 0xFF where a marker must start (at `end_offset`)
  eoi,               // EOI before any SOS
  truncated_length,  // fewer than two bytes left for a marker's length (`end_marker`)
  past_end,          // a segment whose length runs past the end of the data (`end_marker`)
  end_of_data,       // the data ended (fill bytes included) without an SOS
};

// The marker segments between SOI and the first SOS, and why the scan stopped. Every view lies wholly
// within the data; the scan stops at the first byte that cannot continue a well-formed header, so what it
// found so far is always usable and each caller decides whether the stop is a failure.
struct JpegSegmentScan {
  std::vector<JpegSegmentView> segments;  // SOI excluded; ends with the SOS view when `end` is sos
  JpegScanEnd end = JpegScanEnd::end_of_data;
  std::size_t end_offset = 0;  // where the stop was found
  std::uint8_t end_marker = 0;

  [[nodiscard]] bool reached_sos() const { return end == JpegScanEnd::sos; }
  // The failure text for a scan that did not reach SOS, naming `source_name`: the texts listed at
  // parse_jpeg_structure below.
  [[nodiscard]] std::string failure_text(std::string_view source_name) const;
};

// Scans the header of the JPEG image that starts `bytes`. Fill 0xFF bytes before a marker belong to its
// segment; standalone markers (TEM, RST0..RST7) carry no length; a length below 2 counts as an empty segment
// that ends after its length field. Never throws.
[[nodiscard]] JpegSegmentScan scan_jpeg_segments(std::span<const std::uint8_t> bytes);

struct JpegStructure {
  std::vector<JpegSegment> segments;  // between SOI (excluded) and the first SOS
  Bytes scan_data;                    // first SOS through the EOI ending the image data, both included
  Bytes trailing;                     // everything after that EOI

  // SOI + segments + scan data + trailing, byte for byte.
  [[nodiscard]] Bytes serialize() const;
  // Size of SOI + segments + scan data (the primary image without the trailing data).
  [[nodiscard]] std::size_t primary_size() const;
};

// Reads the structure; throws FormatError with the failure's text (not a JPEG, truncated segment, no
// SOS before the end, no EOI after the scan). `source_name` (usually the file's path) is named in the texts:
//   "Not a JPEG file: {name}", "Invalid JPEG marker structure in {name} at byte {offset}.",
//   "Reached EOI before SOS in {name}.", "SOS marker in {name} is truncated.",
//   "Primary JPEG scan in {name} does not terminate with EOI.", "JPEG marker 0x{XX} in {name} is truncated.",
//   "JPEG segment 0x{XX} in {name} extends beyond the file size.", "Could not find SOS marker in {name}."
[[nodiscard]] JpegStructure parse_jpeg_structure(std::span<const std::uint8_t> bytes,
                                                 std::string_view source_name = "JPEG data");

// FF, marker, big-endian length (payload + 2), payload; a payload that would make the length exceed
// 65535 throws FormatError.
[[nodiscard]] JpegSegment make_segment(std::uint8_t marker_code, std::span<const std::uint8_t> payload);

// Finds the end of the first image's entropy-coded data: the offset just past the EOI that ends the image
// data starting at `sos_offset` (markers inside the scan are skipped by their lengths; stuffed bytes and
// RST markers are scan data). Throws FormatError when no EOI follows.
// `sos_offset` is the position of the 0xFF directly before the SOS code.
[[nodiscard]] std::size_t find_image_end(std::span<const std::uint8_t> bytes, std::size_t sos_offset,
                                         std::string_view source_name = "JPEG data");

// Whether a marker code stands alone, without a length field (TEM 0x01, RST0..RST7).
[[nodiscard]] constexpr bool is_standalone_marker(std::uint8_t code) {
  return code == 0x01 || (code >= 0xD0 && code <= 0xD7);
}

// Two upper-case hexadecimal digits, as marker codes are named in messages ("E1").
[[nodiscard]] std::string marker_hex(std::uint8_t code);

// Payload prefixes and signatures of the segments that matter when carrying metadata between files.
inline constexpr std::string_view EXIF_APP1_PREFIX{"Exif\0\0", 6};
inline constexpr std::string_view XMP_APP1_PREFIX{"http://ns.adobe.com/xap/1.0/\0", 29};
inline constexpr std::string_view XMP_EXTENSION_APP1_PREFIX{"http://ns.adobe.com/xmp/extension/\0", 35};
inline constexpr std::string_view ICC_PROFILE_APP2_PREFIX{"ICC_PROFILE\0", 12};
inline constexpr std::string_view MPF_APP2_PREFIX{"MPF\0", 4};
inline constexpr std::string_view ISO_GAINMAP_APP2_PREFIX{"urn:iso:std:iso:ts:21496:-1\0", 28};
inline constexpr std::string_view HDRGM_MARKER_BYTES = "hdrgm:Version";
inline constexpr std::string_view GOOGLE_CONTAINER_MARKER_BYTES = "http://ns.google.com/photos/1.0/container/";
inline constexpr std::string_view GOOGLE_CONTAINER_FALLBACK_MARKER_BYTES = "GContainer";
inline constexpr std::string_view ISO_GAINMAP_MARKER_BYTES = "urn:iso:std:iso:ts:21496:-1";
inline constexpr std::string_view WEB_OUTPUT_MARKER = "GlintroveOutputFlavor=web-hdr";

// Whether `needle` occurs anywhere in `haystack`.
[[nodiscard]] bool contains_bytes(std::span<const std::uint8_t> haystack, std::string_view needle);

}  // namespace glintrove::imaging
