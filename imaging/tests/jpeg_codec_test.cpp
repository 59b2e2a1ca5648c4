#include "glintrove/imaging/jpeg_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <span>
#include <stdexcept>

#include "glintrove/common/files.h"
#include "glintrove/imaging/jpeg_segments.h"
#include "glintrove/testing/failure_text.h"
#include "glintrove/testing/fixtures.h"
#include "glintrove/testing/temp_dir.h"

namespace glintrove::imaging {
namespace {

using ::testing::HasSubstr;

// The macro must expand to a string literal, because it is joined to "/jpeg/" by literal
// concatenation. The result is a path for decode_jpeg_file, while read_fixture takes a name that
// includes the jpeg directory and returns the bytes.
std::string fixture(const std::string& name) { return GLINTROVE_FIXTURES_DIR "/jpeg/" + name; }

using glintrove::testing::read_fixture;

// Peak signal-to-noise ratio in decibels over all samples of all channels; higher means closer.
// Both rasters must have the same shape, since the loop runs over a's samples and reads b at the
// same index. A constant difference of 1 gives a mean squared error of 1 and about 48.1 dB.
double psnr(const RasterU8& a, const RasterU8& b) {
  double se = 0;
  for (std::size_t i = 0; i < a.data().size(); ++i) {
    const double d = double(a.data()[i]) - double(b.data()[i]);
    se += d * d;
  }
  const double mse = se / double(a.data().size());
  // Identical pictures give a mean squared error of zero, so the result is positive infinity and
  // still passes a "greater than" check.
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A smooth colour picture with some detail, so the encoder has something to lose.
RasterU8 test_picture(std::size_t h, std::size_t w) {
  // Height comes first in the raster's constructor and in at(). Both sides must be at least 2,
  // because the ramps below divide by w - 1 and h - 1.
  RasterU8 img(h, w, 3);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // The multiplication comes before the integer division, so the ramp reaches exactly 255 in
      // the last column: for w = 160, 159 * 255 / 159.
      img.at(y, x, 0) = static_cast<std::uint8_t>(x * 255 / (w - 1));
      img.at(y, x, 1) = static_cast<std::uint8_t>(y * 255 / (h - 1));
      // The sine keeps blue between 28 and 228, so the cast to a byte cannot overflow.
      img.at(y, x, 2) = static_cast<std::uint8_t>(128 + 100 * std::sin(double(x + y) / 9.0));
    }
  }
  return img;
}

TEST(DecodeJpeg, Fixtures) {
  // The expected facts about one fixture. The components field is the count stored in the JPEG,
  // which differs from the three channels that a decode delivers for gray and CMYK files as well.
  struct Case {
    std::string file;
    std::size_t width, height;
    int components;
    bool icc, exif;
  };
  const std::vector<Case> cases{
      {"testorig.jpg", 227, 149, 3, false, false},
      {"testimgari.jpg", 227, 149, 3, false, false},
      {"hopper_gray.jpg", 128, 128, 1, false, false},
      // Its "profile" is two copies of the same one-of-one chunk: a malformed chunk set counts as none.
      {"icc-after-SOF.jpg", 10, 10, 1, false, false},
      {"icc_profile_big.jpg", 425, 250, 3, true, false},
      {"pil_sample_cmyk.jpg", 100, 100, 4, false, true},
      {"xmp_test.jpg", 2000, 1072, 3, true, true},
      {"hopper_orientation_6.jpg", 128, 128, 3, false, true},
      {"frozenpond.mpo", 640, 480, 3, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const DecodedJpeg d = decode_jpeg_file(fixture(c.file));
    EXPECT_EQ(d.rgb.width(), c.width);
    EXPECT_EQ(d.rgb.height(), c.height);
    EXPECT_EQ(d.rgb.channels(), 3u);
    EXPECT_EQ(d.components, c.components);
    EXPECT_EQ(!d.icc.empty(), c.icc);
    EXPECT_EQ(!d.exif.empty(), c.exif);
    // The size guard keeps the iterators inside the profile; the signature sits at bytes 36 to 39
    // of an ICC header.
    if (c.icc && d.icc.size() >= 40) {
      EXPECT_EQ(std::string(d.icc.begin() + 36, d.icc.begin() + 40), "acsp");  // ICC signature
    }
    // The EXIF payload must begin with the TIFF byte order mark, which means the decoder has
    // already removed the APP1 "Exif" prefix in front of it.
    if (c.exif && d.exif.size() >= 2) {
      const std::string order(d.exif.begin(), d.exif.begin() + 2);
      EXPECT_TRUE(order == "II" || order == "MM") << order;
    }
    // The same file goes through the header reader, which has to report the same size, component
    // count and EXIF without decoding pixels into a raster.
    const JpegHeaderInfo h = read_jpeg_header(read_fixture(std::filesystem::path("jpeg") / c.file));
    EXPECT_EQ(std::size_t(h.width), c.width);
    EXPECT_EQ(std::size_t(h.height), c.height);
    EXPECT_EQ(h.components, c.components);
    EXPECT_EQ(h.exif, d.exif);  // the header read finds the payload a decode gives
  }
}

TEST(DecodeJpeg, BigIccProfileIsJoinedFromAllChunks) {
  const DecodedJpeg d = decode_jpeg_file(fixture("icc_profile_big.jpg"));
  // The profile states its own size in its first four bytes (big-endian).
  const std::size_t declared =
      std::size_t(d.icc[0]) << 24 | std::size_t(d.icc[1]) << 16 | std::size_t(d.icc[2]) << 8 | d.icc[3];
  EXPECT_EQ(d.icc.size(), declared);
  // A segment's length field has 16 bits, so a profile above 65535 bytes can only come from
  // several chunks joined together.
  EXPECT_GT(d.icc.size(), 65535u);
  EXPECT_TRUE(read_jpeg_header(read_fixture("jpeg/icc_profile_big.jpg")).progressive);
}

TEST(DecodeJpeg, GrayscaleBecomesThreeEqualChannels) {
  const DecodedJpeg d = decode_jpeg_file(fixture("hopper_gray.jpg"));
  // Equal channels alone would also hold for a blank picture, so the test additionally needs some
  // pixel that differs from the top-left one.
  bool varied = false;
  for (std::size_t y = 0; y < d.rgb.height(); ++y) {
    for (std::size_t x = 0; x < d.rgb.width(); ++x) {
      // ASSERT stops at the first unequal pixel; EXPECT could report thousands of failures for one
      // cause.
      ASSERT_EQ(d.rgb.at(y, x, 0), d.rgb.at(y, x, 1));
      ASSERT_EQ(d.rgb.at(y, x, 0), d.rgb.at(y, x, 2));
      varied |= d.rgb.at(y, x, 0) != d.rgb.at(0, 0, 0);
    }
  }
  EXPECT_TRUE(varied);
}

TEST(DecodeJpeg, AdobeCmykIsConvertedUninverted) {
  // The sample has red in its top-left corner and black in the opposite one; reading the Adobe
  // (inverted) values without inversion would turn red into cyan and black into white.
  const DecodedJpeg d = decode_jpeg_file(fixture("pil_sample_cmyk.jpg"));
  // The limits leave room for compression loss: red must be clearly high and the other two
  // channels clearly low, not exactly 255 and 0.
  EXPECT_GT(d.rgb.at(0, 0, 0), 200);
  EXPECT_LT(d.rgb.at(0, 0, 1), 60);
  EXPECT_LT(d.rgb.at(0, 0, 2), 60);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_LT(d.rgb.at(99, 99, c), 30);
}

// Row by row, every kind of image gives the rows of the whole decode, in order, with the same metadata;
// a sink's failure and a truncated file end the decode with their errors.
TEST(DecodeJpegRows, RowsEqualTheWholeDecode) {
  // The four files cover colour, gray, CMYK and progressive input, the last with a large ICC
  // profile, so the metadata comparison has something to compare.
  for (const std::string name : {"testorig.jpg", "hopper_gray.jpg", "pil_sample_cmyk.jpg", "icc_profile_big.jpg"}) {
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> bytes = read_fixture(std::filesystem::path("jpeg") / name);
    const DecodedJpeg whole = decode_jpeg(bytes);
    std::size_t next = 0;
    const DecodedJpeg rows = decode_jpeg_rows(bytes, [&](std::size_t y, std::span<const std::uint8_t> rgb) {
      // ASSERT inside a lambda returns only from that one call, not from the test. The counter
      // then stays behind, so the row count check after the decode fails too.
      ASSERT_EQ(y, next);
      ASSERT_EQ(rgb.size(), whole.rgb.width() * 3);
      EXPECT_TRUE(std::ranges::equal(rgb, whole.rgb.row(y)));
      ++next;
    });
    EXPECT_EQ(next, whole.rgb.height());
    // The pixels go to the sink alone; the returned object carries just the metadata and the
    // component count.
    EXPECT_TRUE(rows.rgb.empty());
    EXPECT_EQ(rows.icc, whole.icc);
    EXPECT_EQ(rows.exif, whole.exif);
    EXPECT_EQ(rows.components, whole.components);
  }
  const std::vector<std::uint8_t> bytes = read_fixture("jpeg/testorig.jpg");
  EXPECT_THROW((void)decode_jpeg_rows(bytes,
                                      [](std::size_t y, std::span<const std::uint8_t>) {
                                        // Throwing at the fourth row happens in the middle of the
                                        // decode, so the exception has to travel from the sink
                                        // through the decoder to the caller.
                                        if (y == 3) throw std::runtime_error("sink failed");
                                      }),
               std::runtime_error);
  const std::vector<std::uint8_t> truncated(bytes.begin(),
                                            bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
  // Counts the rows delivered before the error. Some rows may arrive from the intact first half,
  // but fewer than the picture's 149, so a sink must be ready for a decode that fails after it has
  // already received data.
  std::size_t seen = 0;
  EXPECT_THROW((void)decode_jpeg_rows(truncated, [&](std::size_t, std::span<const std::uint8_t>) { ++seen; }),
               FormatError);
  EXPECT_LT(seen, 149U);
}

TEST(DecodeJpeg, FailuresHaveReadableTexts) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string expected;
  };
  std::vector<std::uint8_t> cut = read_fixture("jpeg/testorig.jpg");
  cut.resize(cut.size() / 2);
  std::vector<std::uint8_t> header_only = read_fixture("jpeg/testorig.jpg");
  header_only.resize(300);
  // Cut short and closed with an end marker, as a recovery tool or an interrupted write may leave it: libjpeg
  // would pad the rest of the picture with grey and only warn.
  std::vector<std::uint8_t> cut_then_closed = cut;
  cut_then_closed.insert(cut_then_closed.end(), {0xFF, 0xD9});
  // A run of one bits in the middle of the entropy-coded data: no Huffman code is all ones.
  std::vector<std::uint8_t> damaged = read_fixture("jpeg/testorig.jpg");
  for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 200; i += 2) {
    damaged[i] = 0xFF;
    damaged[i + 1] = 0x00;
  }
  const std::vector<Case> cases{
      {"empty", {}, "not a JPEG file: no data"},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "not a JPEG file"},
      {"truncated fixture", read_fixture("jpeg/truncated_jpeg.jpg"), "truncated JPEG data"},
      {"phone file with a cut primary image", read_fixture("jpeg/ultrahdr.jpg"), "truncated JPEG data"},
      {"cut in half", cut, "truncated JPEG data"},
      {"cut in the header", header_only, "truncated JPEG data"},
      {"cut and closed with EOI", cut_then_closed, "corrupt JPEG data: premature end of data segment"},
      {"damaged entropy-coded data", damaged, "corrupt JPEG data: bad Huffman code"},
      {"12-bit", read_fixture("jpeg/monkey12.jpg"), "unsupported JPEG: 12-bit samples (only 8-bit JPEG is supported)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(glintrove::testing::failure_text<FormatError>([&] { (void)decode_jpeg(c.bytes); }), c.expected);
  }
  EXPECT_THROW((void)read_jpeg_header(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}), FormatError);
  EXPECT_THAT(glintrove::testing::failure_text<FormatError>([] { (void)decode_jpeg_file("/nonexistent/a.jpg"); }),
              HasSubstr("cannot read /nonexistent/a.jpg"));
  // A file's failure names the file.
  glintrove::testing::TempDir dir;
  const auto cut_file = dir.path() / "cut.jpg";
  std::ofstream(cut_file, std::ios::binary).write(reinterpret_cast<const char*>(cut.data()), std::ssize(cut));
  EXPECT_EQ(glintrove::testing::failure_text<FormatError>([&] { (void)decode_jpeg_file(cut_file); }),
            cut_file.string() + ": truncated JPEG data");
}

// A reduced decode picks the strongest reduction that still covers the requested sides (longer with
// longer), and the reduced picture is the full one made smaller (not a crop or a garbled image).
TEST(DecodeJpeg, ReducedDecodeCoversTheMinimumSides) {
  const RasterU8 img = test_picture(240, 320);
  const auto bytes = encode_jpeg(img, {95, ChromaSubsampling::s420, true});
  // The results are the full size or a half, a quarter or an eighth of 320 x 240. For 161 the
  // half-size width of 160 is one short, so the full size stays; 81 x 60 rules out a quarter (80)
  // and gives 160 x 120. A request larger than the picture also gives the full size, zeros ask for
  // no reduction, and 1 x 1 reaches the strongest one, 40 x 30.
  const struct {
    int long_side, short_side;
    std::size_t width, height;
  } cases[] = {
      {0, 0, 320, 240},     {320, 240, 320, 240}, {321, 10, 320, 240}, {161, 100, 320, 240}, {160, 120, 160, 120},
      {160, 121, 320, 240}, {80, 60, 80, 60},     {81, 60, 160, 120},  {80, 61, 160, 120},   {1, 1, 40, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.long_side << " " << c.short_side);
    JpegDecodeOptions options;
    options.min_long_side = c.long_side;
    options.min_short_side = c.short_side;
    const DecodedJpeg d = decode_jpeg(bytes, options);
    // ASSERT ends the test at the first wrong size, before the pixel comparison below, which
    // relies on a reduced picture of exactly 160 x 120.
    ASSERT_EQ(d.rgb.width(), c.width);
    ASSERT_EQ(d.rgb.height(), c.height);
  }
  JpegDecodeOptions half;
  half.min_long_side = 160;
  half.min_short_side = 120;
  const RasterU8 reduced = decode_jpeg(bytes, half).rgb;
  // The reference is built independently of the decoder: each pixel is the mean of a 2 x 2 block
  // of the original.
  RasterU8 averaged(120, 160, 3);
  for (std::size_t y = 0; y < 120; ++y) {
    for (std::size_t x = 0; x < 160; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        const int sum = img.at(2 * y, 2 * x, c) + img.at(2 * y + 1, 2 * x, c) + img.at(2 * y, 2 * x + 1, c) +
                        img.at(2 * y + 1, 2 * x + 1, c);
        // Adding 2 rounds to the nearest value instead of down: a sum of 10 gives 3. The largest
        // sum, 1020, gives 255, so the cast loses nothing.
        averaged.at(y, x, c) = static_cast<std::uint8_t>((sum + 2) / 4);
      }
    }
  }
  // 30 dB corresponds to a mean squared error of about 65, or roughly 8 levels per sample.
  EXPECT_GT(psnr(averaged, reduced), 30.0);
}

// A reduced decode row by row gives the rows of the reduced whole decode, and the header read with the same
// options announces that size beforehand (a streaming consumer is set up from it).
TEST(DecodeJpegRows, ReducedRowsMatchTheSizeTheHeaderAnnounces) {
  // With a long side of at least 60 the files need different reductions. By the covering rule
  // tested above, 2000 wide becomes 250, 128 becomes 64 because 32 would be too small, and 425
  // becomes 107 because 54 would be.
  for (const std::string name : {"xmp_test.jpg", "hopper_gray.jpg", "icc_profile_big.jpg"}) {
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> bytes = read_fixture(std::filesystem::path("jpeg") / name);
    JpegDecodeOptions options;
    options.min_long_side = 60;
    const DecodedJpeg whole = decode_jpeg(bytes, options);
    const JpegHeaderInfo header = read_jpeg_header(bytes, options);
    EXPECT_EQ(std::size_t(header.decoded_width), whole.rgb.width());
    EXPECT_EQ(std::size_t(header.decoded_height), whole.rgb.height());
    // Makes sure a reduction really took place; otherwise the comparisons would hold trivially at
    // full size.
    EXPECT_LT(whole.rgb.width(), std::size_t(header.width));
    std::size_t next = 0;
    (void)decode_jpeg_rows(bytes, options, [&](std::size_t y, std::span<const std::uint8_t> rgb) {
      ASSERT_EQ(y, next);
      ASSERT_EQ(rgb.size(), whole.rgb.width() * 3);
      EXPECT_TRUE(std::ranges::equal(rgb, whole.rgb.row(y)));
      ++next;
    });
    EXPECT_EQ(next, whole.rgb.height());
    // Read without options, the header announces the full size as the decoded size.
    const JpegHeaderInfo full = read_jpeg_header(bytes);
    EXPECT_EQ(full.decoded_width, full.width);
    EXPECT_EQ(full.decoded_height, full.height);
  }
}

// A progressive file keeps every coefficient of the full-size image whatever the reduction; a header
// claiming a huge picture must fail against the ceiling instead of reserving gigabytes.
TEST(DecodeJpeg, MemoryCeilingRefusesHugeProgressiveImages) {
  const std::vector<std::uint8_t> bytes = read_fixture("jpeg/icc_profile_big.jpg");
  JpegDecodeOptions options;
  options.min_long_side = 64;
  // The ceiling is 64 MiB. The original 425 x 250 file must still decode under it, so the later
  // failure is due to the size claimed in the header and not to a limit that refuses everything.
  options.max_memory_bytes = std::size_t{64} << 20;
  EXPECT_EQ(decode_jpeg(bytes, options).rgb.width(), 107u);  // 425 / 4, within the ceiling

  // Splitting the file into segments lets the frame header be changed in place while the tables
  // and the scan stay as they were.
  JpegStructure structure = parse_jpeg_structure(bytes);
  bool patched = false;
  for (auto& segment : structure.segments) {
    // The indices below count from the 0xFF of the marker: two marker bytes, two length bytes,
    // precision at 4, height at 5 and 6, width at 7 and 8. They hold only when no fill bytes
    // precede the marker.
    if (segment.marker() != 0xC2) continue;
    // SOF2 payload: precision, height, width (big-endian).
    segment.bytes[5] = 0xEA;  // 60000
    segment.bytes[6] = 0x60;
    segment.bytes[7] = 0xEA;
    segment.bytes[8] = 0x60;
    patched = true;
  }
  // Without this check, a fixture lacking an SOF2 segment would be serialized unchanged and the
  // test would look for a failure in an ordinary file.
  ASSERT_TRUE(patched);
  const std::vector<std::uint8_t> huge = structure.serialize();
  // Reading the header needs no picture memory and succeeds; only the decode is refused. At 60000
  // x 60000 there are 3.6 billion pixels, so even one byte for each would far exceed 64 MiB.
  EXPECT_EQ(read_jpeg_header(huge).width, 60000);
  // Handing out rows does not avoid the cost for a progressive file, so both ways of decoding must
  // give the same refusal.
  for (const bool rows : {false, true}) {
    SCOPED_TRACE(rows ? "rows" : "whole");
    EXPECT_EQ(glintrove::testing::failure_text<FormatError>([&] {
                if (rows) {
                  (void)decode_jpeg_rows(huge, options, [](std::size_t, std::span<const std::uint8_t>) {});
                } else {
                  (void)decode_jpeg(huge, options);
                }
              }),
              "image too large to decode within the memory limit");
  }
}

TEST(EncodeJpeg, RoundTripQualityAndSubsampling) {
  const RasterU8 img = test_picture(120, 160);
  // h and v are the sampling factors expected in the header: 2 and 1 when chroma is halved across,
  // 2 and 2 when it is halved both ways.
  struct Case {
    ChromaSubsampling subsampling;
    int quality;
    int h, v;
    double min_psnr;
  };
  // The floor falls as quality drops and chroma gets coarser. 45 dB allows a mean squared error of
  // about 2, 36 dB about 16 and 32 dB about 41.
  const std::vector<Case> cases{
      {ChromaSubsampling::s444, 100, 1, 1, 45.0},
      {ChromaSubsampling::s422, 95, 2, 1, 36.0},
      {ChromaSubsampling::s420, 84, 2, 2, 32.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality);
    const auto bytes = encode_jpeg(img, {c.quality, c.subsampling, true});
    const JpegHeaderInfo h = read_jpeg_header(bytes);
    EXPECT_EQ(h.width, 160);
    EXPECT_EQ(h.height, 120);
    EXPECT_EQ(h.components, 3);
    EXPECT_EQ(h.h_sampling, c.h);
    EXPECT_EQ(h.v_sampling, c.v);
    EXPECT_FALSE(h.progressive);
    const DecodedJpeg d = decode_jpeg(bytes);
    EXPECT_GT(psnr(img, d.rgb), c.min_psnr);
  }
}

TEST(EncodeJpeg, DeterministicJfifControlAndGrayscale) {
  const RasterU8 img = test_picture(64, 80);
  const auto a = encode_jpeg(img, {90, ChromaSubsampling::s420, true});
  const auto b = encode_jpeg(img, {90, ChromaSubsampling::s420, true});
  EXPECT_EQ(a, b);
  // Guards the fixed indices below: bytes 0 and 1 are SOI, and 2 and 3 are the first marker after
  // it.
  ASSERT_GT(a.size(), 20u);
  EXPECT_EQ(a[2], 0xFF);
  EXPECT_EQ(a[3], 0xE0);  // JFIF APP0 right after SOI
  // The third option switches the JFIF segment; without it another marker follows SOI directly.
  const auto no_jfif = encode_jpeg(img, {90, ChromaSubsampling::s420, false});
  EXPECT_NE(no_jfif[3], 0xE0);

  RasterU8 gray(30, 40, 1);
  // The remainder keeps the values within a byte and makes the ramp restart every 251 samples, out
  // of step with the 40-pixel rows.
  for (std::size_t i = 0; i < gray.data().size(); ++i) gray.data()[i] = static_cast<std::uint8_t>(i % 251);
  const auto gray_bytes = encode_jpeg(gray, {100, ChromaSubsampling::s420, true});
  EXPECT_EQ(read_jpeg_header(gray_bytes).components, 1);
  EXPECT_EQ(decode_jpeg(gray_bytes).components, 1);

  // Three arguments the encoder must refuse: four channels, an empty raster and a quality of zero.
  EXPECT_THROW((void)encode_jpeg(RasterU8(4, 4, 4), {}), std::invalid_argument);
  EXPECT_THROW((void)encode_jpeg(RasterU8(), {}), std::invalid_argument);
  EXPECT_THROW((void)encode_jpeg(img, {0, ChromaSubsampling::s420, true}), std::invalid_argument);
}

// The layouts some cameras and editors write: progressive scans, restart markers, Adobe CMYK.
TEST(EncodeJpeg, ProgressiveRestartMarkersAndCmykDecodeToThePicture) {
  const RasterU8 img = test_picture(48, 64);
  // Counts 0xFF followed by 0xD0 to 0xD7; the mask 0xF8 drops the three bits that number the
  // restart marker. A 0xFF that belongs to the coded picture is followed by a stuffed zero and so
  // is not counted. The bound i + 1 < size also handles an empty vector without wrapping below
  // zero.
  const auto count_restarts = [](const std::vector<std::uint8_t>& bytes) {
    int count = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) count += bytes[i] == 0xFF && (bytes[i + 1] & 0xF8) == 0xD0;
    return count;
  };
  JpegEncodeOptions progressive{95, ChromaSubsampling::s444, true};
  progressive.progressive = true;
  // The interval counts MCUs, and 4:4:4 keeps an MCU at 8 x 8 pixels. With 4:2:0 it would cover 16
  // x 16, and the expected marker count below would no longer hold.
  JpegEncodeOptions restarts{95, ChromaSubsampling::s444, true};
  restarts.restart_interval = 2;
  JpegEncodeOptions cmyk{95, ChromaSubsampling::s444, true};
  // The input remains an RGB picture; the encoder writes four components and the decoder has to
  // convert them back, so the comparison at the end covers both conversions.
  cmyk.cmyk = true;
  struct Case {
    const char* name;
    JpegEncodeOptions options;
    bool progressive;
    int components;
  };
  for (const Case& c : {Case{"progressive", progressive, true, 3}, Case{"restarts", restarts, false, 3},
                        Case{"cmyk", cmyk, false, 4}}) {
    SCOPED_TRACE(c.name);
    const auto bytes = encode_jpeg(img, c.options);
    const JpegHeaderInfo h = read_jpeg_header(bytes);
    EXPECT_EQ(h.progressive, c.progressive);
    EXPECT_EQ(h.components, c.components);
    // 64 x 48 at 4:4:4 is 48 MCUs of 8 x 8: a marker after every second one but the last.
    EXPECT_EQ(count_restarts(bytes), c.options.restart_interval == 0 ? 0 : 23);
    const DecodedJpeg d = decode_jpeg(bytes);
    EXPECT_EQ(d.components, c.components);
    EXPECT_GT(psnr(img, d.rgb), 38.0);
  }
}

// Rows handed over in uneven pieces give the bytes of the whole-image encode, for the one-scan, progressive
// and CMYK layouts; rows beyond the height, partial rows and an early finish are refused.
TEST(JpegRowEncoder, PiecesGiveTheWholeImagesBytes) {
  // 37 and 53 are not multiples of 8 or 16, so the last blocks are only partly filled in both
  // directions. Equal bytes then also require the same padding at the edges.
  const RasterU8 img = test_picture(37, 53);
  JpegEncodeOptions progressive{90, ChromaSubsampling::s420, true};
  progressive.progressive = true;
  JpegEncodeOptions cmyk{95, ChromaSubsampling::s444, true};
  cmyk.cmyk = true;
  for (const JpegEncodeOptions& options : {JpegEncodeOptions{100, ChromaSubsampling::s420, true}, progressive, cmyk}) {
    SCOPED_TRACE(options.progressive ? "progressive" : options.cmyk ? "cmyk" : "baseline");
    // Width comes before height here, the reverse of the raster's constructor.
    JpegRowEncoder encoder(53, 37, 3, options);
    const std::size_t row = std::size_t{53} * 3;
    std::size_t y = 0;
    // The piece size runs 1, 2, 3, 4 and starts again. After 36 rows the next piece would be 4,
    // and the minimum cuts it to the single row left.
    for (std::size_t piece = 1; y < 37; piece = piece % 4 + 1) {
      const std::size_t rows = std::min<std::size_t>(piece, 37 - y);
      encoder.write_rows(img.data().subspan(y * row, rows * row));
      y += rows;
    }
    const auto bytes = encoder.finish();
    EXPECT_EQ(bytes, encode_jpeg(img, options));
    EXPECT_GT(psnr(img, decode_jpeg(bytes).rgb), 35.0);
  }

  // A picture of 4 x 2 pixels takes two rows of 12 bytes. The calls below share one encoder and
  // depend on their order, because each refusal is tested at a certain number of accepted rows.
  JpegRowEncoder encoder(4, 2, 3, {});
  const std::vector<std::uint8_t> row(12, 200);
  // Five bytes are no whole row, which counts as a bad argument; too many rows or finishing early
  // are errors in the order of calls.
  EXPECT_THROW(encoder.write_rows(std::span(row).first(5)), std::invalid_argument);
  encoder.write_rows(row);
  EXPECT_THROW((void)encoder.finish(), std::logic_error);
  // Two rows are offered when only one is left, so the whole piece is refused.
  EXPECT_THROW(encoder.write_rows(std::vector<std::uint8_t>(24, 0)), std::logic_error);
  // The last row still fits and the result decodes, which shows that the refused calls consumed
  // nothing and left the encoder usable.
  encoder.write_rows(row);
  EXPECT_EQ(decode_jpeg(encoder.finish()).rgb.width(), 4U);
  EXPECT_THROW(JpegRowEncoder(0, 2, 3, {}), std::invalid_argument);
}

}  // namespace
}  // namespace glintrove::imaging
