/*
 * Checks, on tiny hand-built JPEG byte strings, that a fingerprint depends on the scan data alone
 * and that a COM mark carrying a fingerprint is read back only from the headers before the first
 * scan. The helpers nest: com() makes a segment, jpeg() puts segments ahead of a scan, and
 * bytes_of() lends the result to the function under test.
 */
#include "glintrove/imaging/source_marker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glintrove/imaging/jpeg_segments.h"

namespace glintrove::imaging {
namespace {

// The span borrows the string's bytes. A temporary argument, as in bytes_of(jpeg(...)), lives to
// the end of the full expression, so the result may be passed on but not stored.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string com(const std::string& payload) {
  // The length field counts its own two bytes, high byte first: "camera" gives 6 + 2 = 8, stored
  // as 00 08.
  const std::size_t length = payload.size() + 2;
  return std::string{'\xff', '\xfe', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)} + payload;
}

// SOI, `segments`, a scan whose entropy-coded bytes are `image`, EOI, then `trailing`.
std::string jpeg(const std::string& segments, const std::string& image, const std::string& trailing = "") {
  // The explicit size keeps the scan header's zero bytes; built from the bare literal, the string
  // would end after FF DA.
  return "\xff\xd8" + segments + std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10) + image + "\xff\xd9" +
         trailing;
}

TEST(ImageFingerprint, FollowsTheImageDataAlone) {
  const std::string plain = jpeg(com("camera"), "\x12\x34\x56");
  const auto fingerprint = jpeg_image_fingerprint(bytes_of(plain));
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(fingerprint->size(), 64u);
  // The same as from the structure reader's scan data.
  EXPECT_EQ(*fingerprint, image_data_fingerprint(parse_jpeg_structure(bytes_of(plain)).scan_data));
  // Metadata edits and data after the image (an MPF preview) leave it as it is.
  EXPECT_EQ(jpeg_image_fingerprint(bytes_of(jpeg(com("rating 5") + com("camera"), "\x12\x34\x56"))), fingerprint);
  EXPECT_EQ(jpeg_image_fingerprint(bytes_of(jpeg(com("camera"), "\x12\x34\x56", jpeg("", "preview")))), fingerprint);
  // Other image data does not.
  EXPECT_NE(jpeg_image_fingerprint(bytes_of(jpeg(com("camera"), "\x12\x34\x57"))), fingerprint);
  // No fingerprint without a readable image.
  EXPECT_EQ(jpeg_image_fingerprint(bytes_of("not a jpeg")), std::nullopt);
  EXPECT_EQ(jpeg_image_fingerprint(bytes_of(plain.substr(0, plain.size() - 2))), std::nullopt);  // no EOI
}

TEST(SourceMark, ReadBackFromTheSegmentsBeforeTheScan) {
  const std::string hex(64, 'c');
  const std::string mark = source_marker_payload(hex);
  EXPECT_EQ(mark, "GlintroveSource=sha256:" + hex);
  EXPECT_TRUE(is_source_marker_payload(bytes_of(mark)));
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> expected;
  };
  // The APP1 case has a correct length, 0x0059 = 89 for an 87-byte mark plus 2, so only the
  // segment type rules it out. The broken header claims 65535 bytes, far past the end of the file.
  const std::vector<Case> cases{
      {"marked", jpeg(com("hello") + com(mark), "x"), hex},
      {"the first of two marks", jpeg(com(mark) + com(source_marker_payload(std::string(64, 'd'))), "x"), hex},
      {"no mark", jpeg(com("hello"), "x"), std::nullopt},
      {"upper-case digits", jpeg(com(source_marker_payload(std::string(64, 'C'))), "x"), std::nullopt},
      {"too short", jpeg(com(source_marker_payload(std::string(63, 'c'))), "x"), std::nullopt},
      {"only in a later image", jpeg("", "x", jpeg(com(mark), "y")), std::nullopt},
      {"not in a COM segment", jpeg(std::string("\xff\xe1\x00\x59", 4) + mark, "x"), std::nullopt},
      {"broken header before the mark", "\xff\xd8\xff\xfe\xff\xff" + com(mark), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(source_marker_fingerprint(bytes_of(c.file)), c.expected);
  }
}

}  // namespace
}  // namespace glintrove::imaging
