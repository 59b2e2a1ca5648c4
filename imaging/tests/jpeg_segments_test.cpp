/*
 * Checks how a JPEG byte stream is split into marker segments, scan data and trailing data, and
 * that joining the parts gives back the same bytes. Most inputs are tiny files put together from a
 * few constants, so each expected offset can be worked out by hand. parse_jpeg_structure returns
 * owned parts and throws with a message that names the file, while scan_jpeg_segments returns
 * views and reports through an end code why it stopped. Real multi-picture files then confirm the
 * same rules on larger data.
 */
#include "glintrove/imaging/jpeg_segments.h"

#include <gtest/gtest.h>

#include <string>

#include "glintrove/common/files.h"
#include "glintrove/testing/failure_text.h"
#include "glintrove/testing/fixtures.h"

namespace glintrove::imaging {
namespace {

// Joins byte strings so that the test files read as a sum of their parts. The left side is taken
// by value, so the shared constants are never changed.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Copies exactly the characters of the view; a terminating zero is included only if the view
// itself contains it.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

using glintrove::testing::read_fixture;

// The pieces below are well formed only as far as the segment walk looks: marker, length, payload.
// A length counts its own two bytes but not the marker, so the DQT's 4 means two payload bytes.
const Bytes SOI = {0xFF, 0xD8};
const Bytes APP0 = {0xFF, 0xE0, 0x00, 0x06, 'J', 'F', 'I', 'F'};
const Bytes DQT = {0xFF, 0xDB, 0x00, 0x04, 0x00, 0x01};
const Bytes SOF = {0xFF, 0xC0, 0x00, 0x05, 0x08, 0x00, 0x01};
// SOS header (length 8), then entropy-coded data with a stuffed FF 00 and a restart marker, then EOI.
const Bytes SCAN = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00,
                    0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xD9};

TEST(JpegStructure, SplitsSegmentsScanAndTrailingData) {
  // Eight bytes in all. The fill bytes stay in the segment, or serializing could not reproduce the
  // file.
  const Bytes filled_dqt = Bytes{0xFF, 0xFF} + DQT;  // two fill bytes before the marker
  // A restart marker stands alone with no length field. A parser that read one would take the
  // start of SOF for a length and lose its place.
  const Bytes restart = {0xFF, 0xD3};
  // Looks like the start of a second image. Everything after the EOI of the first one must stay
  // out of the scan, even if it ends with another EOI.
  const Bytes trailing = {0xFF, 0xD8, 0xAA, 0xFF, 0xD9};
  const Bytes file = SOI + APP0 + filled_dqt + restart + SOF + SCAN + trailing;

  const JpegStructure s = parse_jpeg_structure(file);
  ASSERT_EQ(s.segments.size(), 4u);
  EXPECT_EQ(s.segments[0].bytes, APP0);
  EXPECT_EQ(s.segments[1].bytes, filled_dqt);
  EXPECT_EQ(s.segments[1].marker(), marker::DQT);
  EXPECT_EQ(s.segments[1].payload().size(), 2u);
  EXPECT_EQ(s.segments[2].bytes, restart);
  EXPECT_TRUE(s.segments[2].payload().empty());
  EXPECT_EQ(s.segments[3].bytes, SOF);
  // The stuffed byte and the restart marker inside the scan do not end it.
  EXPECT_EQ(s.scan_data, SCAN);
  EXPECT_EQ(s.trailing, trailing);
  EXPECT_EQ(s.serialize(), file);
  // The primary size covers SOI through EOI: here 46 of the 51 bytes.
  EXPECT_EQ(s.primary_size(), file.size() - trailing.size());
}

TEST(JpegStructure, FillBytesBeforeSosBelongToTheScan) {
  const Bytes file = SOI + DQT + Bytes{0xFF} + SCAN;
  const JpegStructure s = parse_jpeg_structure(file);
  EXPECT_EQ(s.scan_data, Bytes{0xFF} + SCAN);
  EXPECT_EQ(s.serialize(), file);
}

TEST(JpegStructure, MarkerSegmentBetweenScansIsSkippedByItsLength) {
  // A progressive file: a DHT between two scans whose table bytes happen to hold FF D9.
  const Bytes dht = {0xFF, 0xC4, 0x00, 0x06, 0x10, 0xFF, 0xD9, 0x00};
  // The second scan's header has length 3, so one payload byte, then a single data byte and EOI.
  const Bytes second_scan = {0xFF, 0xDA, 0x00, 0x03, 0x01, 0x77, 0xFF, 0xD9};
  // Drops the two EOI bytes of the first scan so that the table follows its data directly. A
  // search for the first FF D9 would end inside that table; the walk must step over it by its
  // length of 6.
  const Bytes scan = Bytes(SCAN.begin(), SCAN.end() - 2) + dht + second_scan;
  const Bytes file = SOI + SOF + scan + Bytes{0x00};
  const JpegStructure s = parse_jpeg_structure(file);
  EXPECT_EQ(s.scan_data, scan);
  EXPECT_EQ(s.trailing, Bytes{0x00});
}

TEST(JpegStructure, FailuresNameTheFileAndTheProblem) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  // The messages are compared in full, including the position and the marker code. The garbage
  // case reports byte 8, after 2 bytes of SOI and 6 of DQT. In the past-the-end case the length
  // claims 16 bytes while only 4 are left, counting the length field itself.
  const Case cases[] = {
      {"not a jpeg", {0x89, 'P', 'N', 'G'}, "Not a JPEG file: in.jpg"},
      {"empty", {}, "Not a JPEG file: in.jpg"},
      {"garbage where a marker starts", SOI + DQT + Bytes{0x12, 0x34},
       "Invalid JPEG marker structure in in.jpg at byte 8."},
      {"EOI before SOS", SOI + APP0 + Bytes{0xFF, 0xD9}, "Reached EOI before SOS in in.jpg."},
      {"SOS without length", SOI + DQT + Bytes{0xFF, 0xDA, 0x00}, "SOS marker in in.jpg is truncated."},
      {"scan without EOI", SOI + DQT + Bytes(SCAN.begin(), SCAN.end() - 2),
       "Primary JPEG scan in in.jpg does not terminate with EOI."},
      {"marker without length", SOI + DQT + Bytes{0xFF, 0xE1, 0x00}, "JPEG marker 0xE1 in in.jpg is truncated."},
      {"segment past the end", SOI + Bytes{0xFF, 0xE2, 0x00, 0x10, 'M', 'P'},
       "JPEG segment 0xE2 in in.jpg extends beyond the file size."},
      {"no SOS", SOI + APP0 + DQT, "Could not find SOS marker in in.jpg."},
      {"only fill bytes after the tables", SOI + DQT + Bytes{0xFF, 0xFF}, "Could not find SOS marker in in.jpg."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(glintrove::testing::failure_text<FormatError>([&] { (void)parse_jpeg_structure(c.bytes, "in.jpg"); }),
              c.message);
  }
}

TEST(JpegSegmentScan, ViewsPointIntoTheScannedBytes) {
  // The length field normally counts itself, so the smallest regular value is 2. For 0 the payload
  // is empty and the walk goes on after the length bytes, as the end of 24 in the table below
  // shows.
  const Bytes zero_length = {0xFF, 0xFE, 0x00, 0x00};  // a length below 2 is an empty segment
  const Bytes file = SOI + APP0 + Bytes{0xFF, 0xFF} + DQT + Bytes{0xFF, 0xD3} + zero_length + SCAN;
  const JpegSegmentScan scan = scan_jpeg_segments(file);
  ASSERT_TRUE(scan.reached_sos());
  // Offsets count from the start of the file. The offset field includes fill bytes, while
  // marker_offset points at the code after the last 0xFF: the DQT starts at 10 and its code is at
  // 13. A restart marker ends right after its code, and the SOS view ends with its header, before
  // the coded data.
  struct Expected {
    std::size_t offset, marker_offset;
    std::uint8_t marker;
    std::size_t payload_offset, payload_size, end;
  };
  const Expected expected[] = {
      {2, 3, marker::APP0, 6, 4, 10},   {10, 13, marker::DQT, 16, 2, 18}, {18, 19, 0xD3, 20, 0, 20},
      {20, 21, marker::COM, 24, 0, 24}, {24, 25, marker::SOS, 28, 6, 34},
  };
  ASSERT_EQ(scan.segments.size(), std::size(expected));
  for (std::size_t i = 0; i < scan.segments.size(); ++i) {
    SCOPED_TRACE(i);
    const JpegSegmentView& v = scan.segments[i];
    EXPECT_EQ(v.offset, expected[i].offset);
    EXPECT_EQ(v.marker_offset, expected[i].marker_offset);
    EXPECT_EQ(v.marker, expected[i].marker);
    EXPECT_EQ(v.payload_offset, expected[i].payload_offset);
    EXPECT_EQ(v.payload.size(), expected[i].payload_size);
    EXPECT_EQ(v.end, expected[i].end);
    if (!v.payload.empty()) {
      // Comparing addresses shows that the payload is a view and not a copy, so the scanned bytes
      // must outlive the scan result.
      EXPECT_EQ(v.payload.data(), file.data() + v.payload_offset);
    }
  }
  EXPECT_TRUE(scan.segments[0].payload_starts_with("JFIF"));
  // The length field follows the marker code directly, hence 13 + 1.
  EXPECT_EQ(scan.segments[1].length_offset(), 14u);
}

// Bad input is reported by value here instead of by an exception, and the segments found before
// the stop stay usable.
TEST(JpegSegmentScan, StopsAtTheFirstBadByteKeepingWhatCameBefore) {
  struct Case {
    const char* name;
    Bytes bytes;
    JpegScanEnd end;
    std::size_t segments;
    // Where the scan stopped. For junk it is the bad byte itself, for EOI and broken lengths it is
    // the marker code (11, after SOI, APP0 and one 0xFF), for data that runs out it is the size,
    // and for SOS it is where that segment starts.
    std::size_t end_offset;
  };
  const Case cases[] = {
      {"not a jpeg", {0x89, 'P'}, JpegScanEnd::not_jpeg, 0, 0},
      {"junk after a table", SOI + DQT + Bytes{0x12}, JpegScanEnd::not_a_marker, 1, 8},
      {"EOI", SOI + APP0 + Bytes{0xFF, 0xD9}, JpegScanEnd::eoi, 1, 11},
      {"length cut", SOI + APP0 + Bytes{0xFF, 0xE1, 0x00}, JpegScanEnd::truncated_length, 1, 11},
      {"segment past the end", SOI + APP0 + Bytes{0xFF, 0xE2, 0x00, 0x10, 'M'}, JpegScanEnd::past_end, 1, 11},
      {"fill bytes to the end", SOI + DQT + Bytes{0xFF, 0xFF}, JpegScanEnd::end_of_data, 1, 10},
      // The SOS header's length is the scan walker's to check: the view is clipped to the data.
      {"SOS header past the end", SOI + Bytes{0xFF, 0xDA, 0x00, 0x40, 0x01}, JpegScanEnd::sos, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JpegSegmentScan scan = scan_jpeg_segments(c.bytes);
    EXPECT_EQ(scan.end, c.end);
    EXPECT_EQ(scan.segments.size(), c.segments);
    EXPECT_EQ(scan.end_offset, c.end_offset);
    // Holds for the clipped SOS view too: its header claims 64 bytes but the input ends at 7.
    for (const auto& v : scan.segments) EXPECT_LE(v.end, c.bytes.size());
  }
}

TEST(JpegSegment, MakeSegmentWritesLengthAndRefusesOversizedPayloads) {
  const JpegSegment com = make_segment(marker::COM, text_bytes(WEB_OUTPUT_MARKER));
  // Two marker bytes, two length bytes and 29 of text make 33; the length field holds 31 because
  // it leaves out the marker.
  EXPECT_EQ(com.bytes.size(), 33u);
  EXPECT_EQ(com.bytes[0], 0xFF);
  EXPECT_EQ(com.marker(), marker::COM);
  EXPECT_EQ(com.bytes[2], 0x00);
  EXPECT_EQ(com.bytes[3], 31);
  EXPECT_TRUE(com.payload_starts_with("GlintroveOutputFlavor"));
  EXPECT_TRUE(com.contains(WEB_OUTPUT_MARKER));

  // 65533 payload bytes plus the two length bytes give 65535, the largest value 16 bits can hold.
  // One byte more would wrap the length to zero, so it must be refused.
  const JpegSegment largest = make_segment(marker::APP2, Bytes(65533, 0x42));
  EXPECT_EQ(largest.bytes[2], 0xFF);
  EXPECT_EQ(largest.bytes[3], 0xFF);
  EXPECT_EQ(
      glintrove::testing::failure_text<FormatError>([&] { (void)make_segment(marker::APP2, Bytes(65534, 0x42)); }),
      "JPEG segment 0xE2 exceeds the maximum segment size.");
}

TEST(JpegSegment, PayloadPrefixesMatchTheirSignatures) {
  const JpegSegment xmp = make_segment(marker::APP1, text_bytes(XMP_APP1_PREFIX) + text_bytes("<x:xmpmeta/>"));
  EXPECT_TRUE(xmp.payload_starts_with(XMP_APP1_PREFIX));
  EXPECT_FALSE(xmp.payload_starts_with(EXIF_APP1_PREFIX));
  // The prefix includes its terminating zero byte: a longer namespace does not match.
  const JpegSegment other = make_segment(marker::APP1, text_bytes("http://ns.adobe.com/xap/1.0/x"));
  EXPECT_FALSE(other.payload_starts_with(XMP_APP1_PREFIX));
}

TEST(JpegStructure, ReadsRealMultiPictureFilesAndKeepsThemByteForByte) {
  const Bytes frame = read_fixture("jpeg/frame_size.mpo");
  ASSERT_FALSE(frame.empty());
  const JpegStructure f = parse_jpeg_structure(frame);
  EXPECT_EQ(f.primary_size(), 4226u);  // the size its MPF index gives the first image
  EXPECT_EQ(f.trailing.size(), 10348u);
  // The trailing data begins with an SOI: the second image follows the first one directly.
  EXPECT_EQ(f.trailing[0], 0xFF);
  EXPECT_EQ(f.trailing[1], 0xD8);
  EXPECT_EQ(f.serialize(), frame);

  const Bytes pond = read_fixture("jpeg/frozenpond.mpo");
  const JpegStructure p = parse_jpeg_structure(pond);
  // The EXIF thumbnail's EOI inside APP1 does not end anything: the primary image is 82451 bytes.
  EXPECT_EQ(p.primary_size(), 82451u);
  EXPECT_EQ(p.segments.front().marker(), marker::APP1);
  EXPECT_EQ(p.serialize(), pond);
}

// The marker segments of this file are intact and only the scan is cut, so the error comes from
// the scan walk and not from the segment checks.
TEST(JpegStructure, TruncatedPrimaryImageOfUltraHdrFileFails) {
  const Bytes file = read_fixture("jpeg/ultrahdr.jpg");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(glintrove::testing::failure_text<FormatError>([&] { (void)parse_jpeg_structure(file, "ultrahdr.jpg"); }),
            "Primary JPEG scan in ultrahdr.jpg does not terminate with EOI.");
}

}  // namespace
}  // namespace glintrove::imaging
