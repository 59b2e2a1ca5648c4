/*
 * Splits a JPEG into its header segments, its scan data and whatever follows the end of the image,
 * and builds or rewrites such pieces. scan_jpeg_segments walks the markers from SOI to SOS and
 * reports how it ended instead of throwing. parse_jpeg_structure turns any ending other than SOS
 * into a FormatError, copies the pieces out, and has find_image_end look for the EOI that
 * separates scan data from trailing bytes. The pieces are contiguous, so serializing an unchanged
 * parsed structure reproduces the input bytes.
 */
#include "glintrove/imaging/jpeg_segments.h"

#include <fmt/format.h>

#include <algorithm>

namespace glintrove::imaging {

static_assert(XMP_APP1_PREFIX.size() == 29);
static_assert(XMP_EXTENSION_APP1_PREFIX.size() == 35);
static_assert(GOOGLE_CONTAINER_MARKER_BYTES.size() == 42);
static_assert(WEB_OUTPUT_MARKER.size() == 29);

namespace {

// The length field has two bytes and counts itself, so a payload can hold at most 65533 bytes.
constexpr std::size_t MAX_SEGMENT_LENGTH = 65535;

std::size_t big_endian_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return ByteReader(bytes.subspan(at, 2)).u16();
}

// Position of the marker code within a segment's bytes (after its fill 0xFF bytes).
std::size_t marker_position(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && bytes[i] == 0xFF) ++i;
  return i;
}

bool span_contains(std::span<const std::uint8_t> haystack, std::string_view needle) {
  if (needle.empty()) return true;
  const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                              [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
  return it != haystack.end();
}

}  // namespace

std::string marker_hex(std::uint8_t code) { return fmt::format("{:02X}", code); }

bool contains_bytes(std::span<const std::uint8_t> haystack, std::string_view needle) {
  return span_contains(haystack, needle);
}

// Returns 0 when the segment is empty or holds nothing but 0xFF bytes.
std::uint8_t JpegSegment::marker() const {
  const std::size_t p = marker_position(bytes);
  return p < bytes.size() ? bytes[p] : 0;
}

// For FF E1 00 04 AA BB the marker code is at 1 and the payload starts at 4, giving AA BB.
// Standalone markers and segments cut off before a payload give an empty span. The span points
// into `bytes`, so changing or destroying the segment invalidates it.
std::span<const std::uint8_t> JpegSegment::payload() const {
  const std::size_t p = marker_position(bytes);
  if (p >= bytes.size() || is_standalone_marker(bytes[p])) return {};
  const std::size_t start = p + 3;  // marker code, then two length bytes
  if (start >= bytes.size()) return {};
  return std::span<const std::uint8_t>(bytes).subspan(start);
}

bool JpegSegment::payload_starts_with(std::string_view prefix) const { return starts_with_bytes(payload(), prefix); }

bool JpegSegment::contains(std::string_view needle) const { return span_contains(bytes, needle); }

Bytes JpegStructure::serialize() const {
  Bytes out;
  out.reserve(primary_size() + trailing.size());
  // SOI is not kept among the segments, so it is written here; primary_size() counts its two
  // bytes.
  out.push_back(0xFF);
  out.push_back(marker::SOI);
  for (const auto& segment : segments) out.insert(out.end(), segment.bytes.begin(), segment.bytes.end());
  out.insert(out.end(), scan_data.begin(), scan_data.end());
  out.insert(out.end(), trailing.begin(), trailing.end());
  return out;
}

// Equals the offset at which the trailing bytes begin in the output of serialize().
std::size_t JpegStructure::primary_size() const {
  std::size_t size = 2 + scan_data.size();
  for (const auto& segment : segments) size += segment.bytes.size();
  return size;
}

// Writes one 0xFF, the code, the big-endian length and the payload. A payload of 300 bytes gets
// length 302, stored as 01 2E, and makes a segment of 304 bytes.
JpegSegment make_segment(std::uint8_t marker_code, std::span<const std::uint8_t> payload) {
  const std::size_t length = payload.size() + 2;
  if (length > MAX_SEGMENT_LENGTH) {
    throw FormatError(fmt::format("JPEG segment 0x{} exceeds the maximum segment size.", marker_hex(marker_code)));
  }
  JpegSegment segment;
  segment.bytes.reserve(length + 2);
  segment.bytes.push_back(0xFF);
  segment.bytes.push_back(marker_code);
  segment.bytes.push_back(static_cast<std::uint8_t>(length >> 8));
  segment.bytes.push_back(static_cast<std::uint8_t>(length & 0xFF));
  segment.bytes.insert(segment.bytes.end(), payload.begin(), payload.end());
  return segment;
}

// Returns the offset just past the EOI. `sos_offset` must be that of the 0xFF directly before the
// SOS code, because the length is read two bytes after it; fill bytes in between would shift that
// read.
std::size_t find_image_end(std::span<const std::uint8_t> bytes, std::size_t sos_offset, std::string_view source_name) {
  const auto no_eoi = [&] {
    return FormatError(fmt::format("Primary JPEG scan in {} does not terminate with EOI.", source_name));
  };
  // The offset is compared first because the unsigned subtraction would wrap if it lay beyond the
  // data.
  if (sos_offset > bytes.size() || bytes.size() - sos_offset < 4) throw no_eoi();
  // The SOS header is skipped by its length; the entropy-coded data follows.
  std::size_t i = sos_offset + 2 + std::max<std::size_t>(big_endian_u16(bytes, sos_offset + 2), 2);
  const std::size_t n = bytes.size();
  while (i + 1 < n) {
    if (bytes[i] != 0xFF) {
      ++i;
      continue;
    }
    const std::uint8_t next = bytes[i + 1];
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
      i += 2;  // stuffed byte or restart marker: scan data
    } else if (next == marker::EOI) {
      return i + 2;
    } else if (next == 0xFF || next == 0x01) {
      // Moves by one byte only, so that the second 0xFF can itself start a marker: in FF FF D9 the
      // next step sees FF D9 and finds the EOI.
      ++i;
    } else {
      // A marker between scans (DHT, SOS, DQT, DRI, COM ...): its payload is not entropy-coded data, so
      // skip it whole when its length fits the data; otherwise treat the pair as data.
      if (i + 4 <= n) {
        const std::size_t length = big_endian_u16(bytes, i + 2);
        // The length counts from its own first byte, hence the comparison with what remains after
        // the marker pair. Skipping the payload keeps an FF D9 inside a table or comment from
        // ending the image early.
        if (length >= 2 && length <= n - (i + 2)) {
          i += 2 + length;
          continue;
        }
      }
      ++i;
    }
  }
  throw no_eoi();
}

bool JpegSegmentView::payload_starts_with(std::string_view prefix) const { return starts_with_bytes(payload, prefix); }

JpegSegmentScan scan_jpeg_segments(std::span<const std::uint8_t> bytes) {
  JpegSegmentScan scan;
  // Segments gathered before the stop stay in the result, so a caller can still search them when
  // the scan ended badly.
  const auto stop = [&](JpegScanEnd end, std::size_t at, std::uint8_t code = 0) {
    scan.end = end;
    scan.end_offset = at;
    scan.end_marker = code;
    return scan;
  };
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != marker::SOI) return stop(JpegScanEnd::not_jpeg, 0);
  const std::size_t n = bytes.size();
  std::size_t cursor = 2;
  while (cursor < n) {
    if (bytes[cursor] != 0xFF) return stop(JpegScanEnd::not_a_marker, cursor);
    // `start` is the first fill byte and `code_at` the marker code. Keeping fill bytes in the
    // segment leaves no gap between one segment's end and the next one's start.
    const std::size_t start = cursor;
    while (cursor < n && bytes[cursor] == 0xFF) ++cursor;
    if (cursor >= n) break;
    const std::size_t code_at = cursor;
    const std::uint8_t code = bytes[cursor++];
    if (code == marker::EOI) return stop(JpegScanEnd::eoi, code_at, code);
    if (is_standalone_marker(code)) {
      scan.segments.push_back({start, code_at, code, cursor, {}, cursor});
      continue;
    }
    // `cursor` never exceeds `n` here, so the subtraction cannot wrap.
    if (n - cursor < 2) return stop(JpegScanEnd::truncated_length, code_at, code);
    const std::size_t length = big_endian_u16(bytes, cursor);
    const std::size_t payload_at = cursor + 2;
    // SOS is the last segment recorded. A header length that overruns the data is cut to the
    // data's end here, whereas for other segments it stops the scan with past_end.
    if (code == marker::SOS) {
      // The scan data walker skips the SOS header by its length; here it only needs to lie in the data.
      const std::size_t payload_end = std::min(n, cursor + std::max<std::size_t>(length, 2));
      scan.segments.push_back(
          {start, code_at, code, payload_at, bytes.subspan(payload_at, payload_end - payload_at), payload_end});
      return stop(JpegScanEnd::sos, start, code);
    }
    if (length > n - cursor) return stop(JpegScanEnd::past_end, code_at, code);
    // A length of 0 or 1 is treated as 2, which gives an empty payload and still moves the cursor
    // past the length field.
    const std::size_t segment_end = cursor + std::max<std::size_t>(length, 2);
    scan.segments.push_back(
        {start, code_at, code, payload_at, bytes.subspan(payload_at, segment_end - payload_at), segment_end});
    cursor = segment_end;
  }
  return stop(JpegScanEnd::end_of_data, n);
}

// Meant for scans that did not reach SOS: an ending of `sos` would get the same "Could not find
// SOS" text as running out of data.
std::string JpegSegmentScan::failure_text(std::string_view source_name) const {
  switch (end) {
    case JpegScanEnd::not_jpeg:
      return fmt::format("Not a JPEG file: {}", source_name);
    case JpegScanEnd::not_a_marker:
      return fmt::format("Invalid JPEG marker structure in {} at byte {}.", source_name, end_offset);
    case JpegScanEnd::eoi:
      return fmt::format("Reached EOI before SOS in {}.", source_name);
    case JpegScanEnd::truncated_length:
      if (end_marker == marker::SOS) return fmt::format("SOS marker in {} is truncated.", source_name);
      return fmt::format("JPEG marker 0x{} in {} is truncated.", marker_hex(end_marker), source_name);
    case JpegScanEnd::past_end:
      return fmt::format("JPEG segment 0x{} in {} extends beyond the file size.", marker_hex(end_marker), source_name);
    case JpegScanEnd::sos:
    case JpegScanEnd::end_of_data:
      break;
  }
  return fmt::format("Could not find SOS marker in {}.", source_name);
}

JpegStructure parse_jpeg_structure(std::span<const std::uint8_t> bytes, std::string_view source_name) {
  const JpegSegmentScan scan = scan_jpeg_segments(bytes);
  if (!scan.reached_sos()) throw FormatError(scan.failure_text(source_name));
  const auto slice = [&](std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
  };
  JpegStructure structure;
  // The scan records the SOS segment just before it ends with `sos`, so the list has at least one
  // element and its last is SOS. That one goes into scan_data and not into `segments`.
  structure.segments.reserve(scan.segments.size() - 1);
  for (std::size_t i = 0; i + 1 < scan.segments.size(); ++i) {
    structure.segments.push_back(JpegSegment{slice(scan.segments[i].offset, scan.segments[i].end)});
  }
  // The scan data starts at the first 0xFF of the SOS marker, fill bytes included.
  const JpegSegmentView& sos = scan.segments.back();
  // The code's offset minus one is the last 0xFF before it. With FF FF DA at offset 10 the code is
  // at 12, so the search starts at 11 while scan_data is still cut from 10.
  const std::size_t end = find_image_end(bytes, sos.marker_offset - 1, source_name);
  structure.scan_data = slice(sos.offset, end);
  structure.trailing = slice(end, bytes.size());
  return structure;
}

}  // namespace glintrove::imaging
