/*
 * Checks the way from linear RGB to the files and command line given to the Ultra HDR encoder.
 * Sizes are fitted first, pixels are packed as 10-bit or half-float words and dumped to disk, and
 * base JPEGs are rewritten at the fitted size. Streamed or piecewise code is held to a plain
 * whole-image computation written out in the test, and must match it byte for byte. Small shell
 * scripts take the encoder's place, so its failures can be produced at will.
 */
#include "glintrove/pipeline/encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "glintrove/fixturegen/fixture.h"
#include "glintrove/imaging/half_float.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/orientation.h"
#include "glintrove/imaging/resample.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/testing/failure_text.h"
#include "glintrove/testing/temp_dir.h"

namespace glintrove::pipeline {
namespace {

namespace fs = std::filesystem;

// Lays the samples out as a single row of RGB pixels, so their number must be a multiple of three.
imaging::RasterF32 pixels(const std::vector<float>& samples) {
  const std::size_t count = samples.size() / 3;
  return imaging::RasterF32(1, count, 3, samples);
}

// The longer side is brought down to `edge` and the other follows in proportion: 6000 * 8192 /
// 9000 = 5461.33 gives 5461. A tie goes to the even number, so 1025 / 2 = 512.5 gives 512. Small
// pictures are not enlarged, and a side that would round to 0, as for 100000x1, stays at 1.
TEST(FitDimensions, LongEdgeRulesRoundHalfToEven) {
  const struct {
    int w, h, edge, out_w, out_h;
  } cases[] = {
      {9000, 6000, 8192, 8192, 5461}, {4096, 1025, 2048, 2048, 512},  {6000, 4000, 2048, 2048, 1365},
      {4032, 3024, 2048, 2048, 1536}, {8192, 5000, 8192, 8192, 5000}, {100, 50, 2048, 100, 50},
      {3000, 4000, 2048, 1536, 2048}, {100000, 1, 2048, 2048, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    const FitDimensions fit = compute_fit_dimensions(c.w, c.h, c.edge, "Web HDR");
    EXPECT_EQ(fit.width, c.out_w);
    EXPECT_EQ(fit.height, c.out_h);
  }
  // The label passed in opens the message, so the user can tell which output had the bad size.
  EXPECT_EQ(glintrove::testing::failure_text<PipelineError>(
                [&] { (void)compute_fit_dimensions(0, 10, 8192, "Ultra HDR Master"); }),
            "Ultra HDR Master resize requires positive source dimensions.");
  EXPECT_THROW((void)compute_web_dimensions(10, -1, 2048), PipelineError);
}

// Red sits in the lowest ten bits, green and blue above it, and alpha fills the top two. For the
// second pixel 0.5 * 1023 = 511.5 is a tie and goes to the even code 512.
TEST(PackRgba1010102, CodesClampRoundHalfToEvenAndSetAlpha) {
  const auto packed = pack_rgba1010102(pixels({1.0F, 0.0F, 0.0F,   // pure red
                                               1.7F, -0.2F, 0.5F,  // clamp high, clamp low, tie to even
                                               0.25F, 0.75F, 1.0F / 1023.0F}));
  ASSERT_EQ(packed.words.size(), 3U);
  EXPECT_EQ(packed.words[0], 0xC00003FFU);
  EXPECT_EQ(packed.words[1], 0xC0000000U | 1023U | (0U << 10) | (512U << 20));
  EXPECT_EQ(packed.words[2], 0xC0000000U | 256U | (767U << 10) | (1U << 20));  // 255.75 -> 256, 767.25 -> 767
  for (const auto word : packed.words) EXPECT_EQ(word >> 30, 3U);
  // The extremes are taken per channel from the clamped codes, not from the input: the 1.7 counts
  // as 1023 and the -0.2 as 0.
  EXPECT_EQ(packed.channel_min, (std::array<int, 3>{256, 0, 0}));
  EXPECT_EQ(packed.channel_max, (std::array<int, 3>{1023, 767, 512}));
}

// Every half-code point and its float neighbours: the codes round half to even exactly as nearbyint does.
TEST(PackRgba1010102, CodesRoundLikeNearbyintAtEveryHalfCode) {
  std::vector<float> values;
  // Since 2046 is twice 1023, `k / 2046` scales to `k / 2`: even steps land on whole codes and odd
  // steps halfway between two. k = 1023, for example, gives 511.5.
  for (int k = 0; k <= 2046; ++k) {
    const float v = static_cast<float>(k) / 2046.0F;
    // The neighbours are the closest floats on each side, where a shortcut in the rounding would
    // show first. At k = 2046 the upper one lies just above 1.0 and tests the clamp.
    values.insert(values.end(), {std::nextafter(v, 0.0F), v, std::nextafter(v, 2.0F)});
  }
  while (values.size() % 3 != 0) values.push_back(0.5F);
  imaging::RasterF32 rgb(1, values.size() / 3, 3);
  std::ranges::copy(values, rgb.data().begin());
  const auto packed = pack_rgba1010102(rgb);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    // Clamping comes before rounding, and the product is computed in float as well, so the
    // reference rounds the same number. nearbyint rounds ties to even in the default rounding
    // mode.
    const int expected = v <= 0.0F ? 0 : v >= 1.0F ? 1023 : static_cast<int>(std::nearbyint(v * 1023.0F));
    // Sample `i` is component `i % 3` of word `i / 3`; sample 5 is the blue of word 1 and sits 20
    // bits up.
    const auto code = static_cast<int>((packed.words[i / 3] >> (10 * (i % 3))) & 0x3FFU);
    ASSERT_EQ(code, expected) << "value " << v;
  }
}

TEST(PackRgba1010102, PiecewisePackingKeepsTheExtremesOfEveryPiece) {
  const std::vector<float> first{0.5F, 0.2F, 0.9F};
  const std::vector<float> second{0.1F, 0.8F, 0.3F, 2.0F, 0.4F, -1.0F};
  Rgba1010102Packer packer;
  // Before the first pixel both channel ranges have no real value, and the minimum is reported as
  // 0. That 0 must not survive into later results: green's minimum ends at 205.
  EXPECT_EQ(packer.channel_min(), (std::array<int, 3>{0, 0, 0}));
  std::vector<std::uint32_t> words(2, 0);
  // The output may be longer than the input needs: one pixel fills one of the two words.
  packer.pack(first, words);
  EXPECT_EQ(words[0], 0xC0000000U | 512U | (205U << 10) | (921U << 20));
  // Each call writes from the start of the span it is given, so this replaces the first word. Only
  // the extremes carry over from call to call.
  packer.pack(second, words);
  // Red keeps 102 from the second piece, as 0.1 * 1023 = 102.3, while green keeps 205 from the
  // first. Neither piece alone gives this triple.
  EXPECT_EQ(packer.channel_min(), (std::array<int, 3>{102, 205, 0}));
  EXPECT_EQ(packer.channel_max(), (std::array<int, 3>{1023, 818, 921}));
  // Two pixels do not fit in one word, and the packer must refuse instead of writing past the
  // span.
  EXPECT_THROW(packer.pack(second, std::span<std::uint32_t>(words).first(1)), std::invalid_argument);
}

// Unlike the 10-bit packing, values above 1.0 pass through, since they carry the HDR highlights.
// Each pixel takes four half floats, and the numbers compared here have exact half forms.
TEST(PackRgbaHalfFloat, NegativesRaisedHeadroomKeptAlphaOne) {
  const auto packed = pack_rgbahalffloat(pixels({3.0F, -0.01F, 0.5F}));
  ASSERT_EQ(packed.size(), 4U);
  EXPECT_EQ(imaging::half_to_float(packed[0]), 3.0F);
  EXPECT_EQ(packed[1], 0U);  // +0.0, not -0.0
  EXPECT_EQ(imaging::half_to_float(packed[2]), 0.5F);
  EXPECT_EQ(imaging::half_to_float(packed[3]), 1.0F);
}

TEST(WriteRawDump, WritesLittleEndianAndReplacesTheFile) {
  const glintrove::testing::TempDir temp;
  const fs::path& dir = temp.path();
  const fs::path path = dir / "dump.raw";
  {
    // The old content is longer than the new dump, so leftover bytes would show up in the
    // comparison. The inner block closes the stream before the file is replaced.
    std::ofstream old(path);
    old << std::string(100, 'x');
  }
  const std::vector<std::uint32_t> words{0xC00003FFU, 0x01020304U};
  EXPECT_EQ(write_raw_dump(path, words), 8U);
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration.
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0xFF, 0x03, 0x00, 0xC0, 0x04, 0x03, 0x02, 0x01}));
  // The writer does not create the parent folder; a path that cannot be opened is an error.
  EXPECT_THROW(write_raw_dump(dir / "missing" / "dump.raw", words), std::runtime_error);
}

// The intent is packed and written in bands; the file must hold exactly the bytes of the pixel-by-pixel
// packing, also across band boundaries and for a last partial band, with NaN, negatives, subnormals and
// values beyond the half range mixed in.
TEST(WriteRgbaHalfFloatDump, StreamedFileEqualsPixelByPixelPacking) {
  const std::size_t width = 131, height = 149;  // more than one band, not a whole number of them
  imaging::RasterF32 rgb(height, width, 3);
  // 65504 is the largest finite half: 65519 still rounds down to it, while 65520 rounds to
  // infinity. 3e-8 lies just above half of the smallest subnormal and so does not vanish to zero.
  const std::vector<float> specials{
      std::numeric_limits<float>::quiet_NaN(), -0.0F, -2.0F, 1e-6F, 3e-8F, 65519.0F, 65520.0F, 1e9F,
      std::numeric_limits<float>::infinity(),  1.0F};
  // A fixed seed with wrapping 32-bit arithmetic gives the same picture on each run, so a failure
  // can be repeated.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < rgb.data().size(); ++i) {
    state = state * 1664525U + 1013904223U;
    // The ten special values come back every 97 samples. 97 is not a multiple of 3, so they move
    // through all three channels. The rest spread over -2 up to just below 14, as 24 bits divided
    // by 2^20 span 16.
    rgb.data()[i] = i % 97 < specials.size() ? specials[i % 97] : static_cast<float>(state >> 8) / 1048576.0F - 2.0F;
  }
  std::vector<unsigned char> expected;
  for (std::size_t i = 0; i < rgb.pixel_count(); ++i) {
    for (std::size_t c = 0; c < 4; ++c) {
      const float value = c == 3 ? 1.0F : rgb.data()[3 * i + c];
      // Written as `value > 0` so that NaN, for which the comparison is false, also becomes +0.0,
      // along with negatives and -0.0.
      const std::uint16_t half = imaging::float_to_half(value > 0.0F ? value : 0.0F);
      expected.push_back(static_cast<unsigned char>(half & 0xFF));
      expected.push_back(static_cast<unsigned char>(half >> 8));
    }
  }
  const glintrove::testing::TempDir temp;
  const fs::path& dir = temp.path();
  const fs::path streamed = dir / "streamed.raw";
  const fs::path whole = dir / "whole.raw";
  // Four halves of two bytes make 8 bytes per pixel, so 131 * 149 = 19519 pixels give 156152
  // bytes.
  EXPECT_EQ(write_rgbahalffloat_dump(streamed, rgb), expected.size());
  (void)write_raw_dump(whole, pack_rgbahalffloat(rgb));
  const auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Handed over in uneven pieces, as the streamed intent arrives.
  const fs::path pieces = dir / "pieces.raw";
  {
    RgbaHalfFloatDumpWriter writer(pieces);
    const std::span<const float> all = std::as_const(rgb).data();
    std::size_t pixel = 0;
    // The pieces are 1, 16385 and the remaining 3133 pixels. The last count is deliberately too
    // large and is cut by the `min` below.
    for (const std::size_t count : {std::size_t{1}, std::size_t{16385}, rgb.pixel_count()}) {
      const std::size_t n = std::min(count, rgb.pixel_count() - pixel);
      // Pieces are cut at whole pixels, hence the factor 3 on both the offset and the length.
      writer.append(all.subspan(3 * pixel, 3 * n));
      pixel += n;
    }
    // Called after the last piece, it returns the size of the whole file. The writer is gone at
    // the end of the block, before the file is read back.
    EXPECT_EQ(writer.finish(), expected.size());
  }
  EXPECT_TRUE(read(streamed) == expected);
  EXPECT_TRUE(read(whole) == expected);
  EXPECT_TRUE(read(pieces) == expected);
  EXPECT_THROW(write_rgbahalffloat_dump(dir / "missing" / "intent.raw", rgb), std::runtime_error);
}

// Boost and nits are written as decimals even when whole, 6 as "6.0", while width and height stay
// plain integers. The complete vector is compared, so a change in order or in a fixed option fails
// too.
TEST(UltraHdrArguments, FixedVectorWithFractionalNumbers) {
  UltraHdrEncodeRequest request;
  request.hdr_intent = "/o/hdr_intent_rgbahalffloat.raw";
  request.base_jpeg = "/o/base_clean.jpg";
  request.output = "/o/output_ultrahdr.jpg";
  request.width = 300;
  request.height = 200;
  request.max_content_boost = 6;
  request.target_display_nits = 1050;
  request.use_multi_channel_gainmap = true;
  const std::vector<std::string> expected{"/bin/ultrahdr_app",
                                          "-m",
                                          "0",
                                          "-p",
                                          "/o/hdr_intent_rgbahalffloat.raw",
                                          "-i",
                                          "/o/base_clean.jpg",
                                          "-w",
                                          "300",
                                          "-h",
                                          "200",
                                          "-a",
                                          "4",
                                          "-c",
                                          "0",
                                          "-C",
                                          "0",
                                          "-t",
                                          "0",
                                          "-R",
                                          "1",
                                          "-M",
                                          "1",
                                          "-s",
                                          "2",
                                          "-Q",
                                          "85",
                                          "-D",
                                          "1",
                                          "-k",
                                          "1.0",
                                          "-K",
                                          "6.0",
                                          "-L",
                                          "1050.0",
                                          "-z",
                                          "/o/output_ultrahdr.jpg"};
  EXPECT_EQ(ultrahdr_encode_arguments("/bin/ultrahdr_app", request), expected);
  request.use_multi_channel_gainmap = false;
  // The double right after 13. It needs all 17 digits to survive the trip through text; a shorter
  // format would print 13.0.
  request.max_content_boost = 13.000000000000002;
  const auto args = ultrahdr_encode_arguments("/bin/ultrahdr_app", request);
  // Index 22 is the value after `-M` and index 32 the value after `-K`. Inserting an option
  // earlier in the vector shifts both.
  EXPECT_EQ(args[22], "0");
  EXPECT_EQ(args[32], "13.000000000000002");
}

TEST(EncodeUltraHdr, RunsTheEncoderAndReportsItsFailure) {
  const glintrove::testing::TempDir temp;
  const fs::path& dir = temp.path();
  // Writes an executable shell script and returns its path. The stream is a temporary that closes
  // at the end of its statement, so the script is complete before it is run.
  const auto script = [&](const std::string& name, const std::string& body) {
    fs::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  UltraHdrEncodeRequest request;
  request.output = dir / "out.jpg";
  request.width = 4;
  request.height = 2;

  // The empty loop leaves the last argument in `last`, and the script writes there. The file can
  // only appear in the right place if the output path ends the argument list.
  const fs::path ok = script("ok", "for last; do :; done; echo encoded > \"$last\"");
  const auto argv = encode_ultrahdr(request, ok);
  EXPECT_EQ(argv, ultrahdr_encode_arguments(ok, request));
  EXPECT_TRUE(fs::exists(dir / "out.jpg"));

  // The message takes the encoder's error text with the surrounding spaces trimmed, and leaves out
  // what it printed on standard output.
  EXPECT_EQ(glintrove::testing::failure_text<PipelineError>([&] {
              (void)encode_ultrahdr(request,
                                    script("bad", "echo 'noise on stdout'; echo '  Invalid raw image  ' >&2; exit 1"));
            }),
            "ultrahdr_app encode failed: Invalid raw image");
  // Without a program the call fails before anything is run, and the message says where the
  // program was looked for.
  EXPECT_EQ(glintrove::testing::failure_text<PipelineError>([&] { (void)encode_ultrahdr(request, std::nullopt); }),
            "ultrahdr_app was not found in binaries/ or PATH.");
}

TEST(ResizeLinearRgb, KeepsHeadroomAndSameSizeIsUntouched) {
  imaging::RasterF32 flat(40, 60, 3);
  // 3.5 is above SDR white, so a clamp to 1.0 inside the resampler would show at once. A flat
  // picture must stay flat, whatever the filter.
  for (auto& v : flat.data()) v = 3.5F;
  // A clone is handed in because the original is needed again for the second half of the test.
  const imaging::RasterF32 smaller = resize_linear_rgb(flat.clone(), 30, 20);
  ASSERT_EQ(smaller.width(), 30U);
  ASSERT_EQ(smaller.height(), 20U);
  ASSERT_EQ(smaller.channels(), 3U);
  for (const float v : smaller.data()) ASSERT_NEAR(v, 3.5F, 1e-4F);
  // The address is taken before the move, as `flat` must not be read after it.
  const float* before = flat.data().data();
  const imaging::RasterF32 same = resize_linear_rgb(std::move(flat), 60, 40);
  EXPECT_EQ(same.data().data(), before);  // handed back, not copied
}

TEST(BaseJpeg, WebBaseIsTurnedUprightResizedAndCarriesNoMetadata) {
  const glintrove::testing::TempDir temp;
  const fs::path& dir = temp.path();
  fixturegen::FixturePlan pair_plan;
  pair_plan.raw_width = 200;
  pair_plan.raw_height = 120;
  pair_plan.margins = {};
  pair_plan.jpeg_orientation = 6;  // stored 120 wide, 200 high
  // The profile and XMP are put into the source so that the empty metadata checked below is the
  // work of the writer and not of a bare input.
  pair_plan.icc = true;
  pair_plan.xmp = true;
  const auto truth = fixturegen::write_fixture_pair(dir, "pair", pair_plan);

  // The target is landscape like the upright 200x120 picture, although the stored raster is
  // 120x200. Without the turn the content would be squeezed into the wrong shape.
  write_web_base_jpeg(truth.jpeg_path, dir / "web.jpg", 100, 60, WEB_BASE_JPEG_QUALITY);
  const auto web = imaging::decode_jpeg_file(dir / "web.jpg");
  EXPECT_EQ(web.rgb.width(), 100U);
  EXPECT_EQ(web.rgb.height(), 60U);
  EXPECT_TRUE(web.exif.empty());
  EXPECT_TRUE(web.icc.empty());

  // The same source is halved from its stored 120x200 to 60x100, so the size is given in stored
  // orientation here and upright for the web base.
  write_resized_base_jpeg(truth.jpeg_path, dir / "master.jpg", 60, 100, MASTER_RESIZED_BASE_JPEG_QUALITY, false);
  const auto master = imaging::decode_jpeg_file(dir / "master.jpg");
  EXPECT_EQ(master.rgb.width(), 60U);  // stored orientation kept
  EXPECT_EQ(master.rgb.height(), 100U);
}

// The camera JPEG's bytes with an Exif APP1 segment carrying `orientation` (little-endian TIFF, one IFD
// entry) right after SOI.
std::vector<std::uint8_t> with_exif_orientation(const std::vector<std::uint8_t>& jpeg, std::uint16_t orientation) {
  // Only the low byte of `orientation` is written, which is enough for the valid values 1 to 8.
  const std::vector<std::uint8_t> tiff{'I',
                                       'I',
                                       42,
                                       0,
                                       8,
                                       0,
                                       0,
                                       0,  // header, IFD at 8
                                       1,
                                       0,  // one entry
                                       0x12,
                                       0x01,
                                       3,
                                       0,
                                       1,
                                       0,
                                       0,
                                       0,  // Orientation, SHORT, count 1
                                       static_cast<std::uint8_t>(orientation),
                                       0,
                                       0,
                                       0,  // value
                                       0,
                                       0,
                                       0,
                                       0};  // no next IFD
  // The segment length counts its own two bytes, the six of the Exif signature and the 26 of the
  // TIFF block, but not the marker: 34 in total. It is stored high byte first, unlike the
  // little-endian TIFF data inside.
  const std::size_t length = 2 + 6 + tiff.size();
  // The first two bytes are the SOI marker, which has to stay in front; the input must hold at
  // least these two.
  std::vector<std::uint8_t> out{jpeg.begin(), jpeg.begin() + 2};
  out.insert(out.end(), {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF),
                         'E', 'x', 'i', 'f', 0, 0});
  out.insert(out.end(), tiff.begin(), tiff.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// The re-encoded bases are decoded, resampled and encoded row by row; their bytes are those of the
// whole-image path (decode, turn upright for the web base, 8-bit resample, encode) on an odd-sized picture
// with fine detail: reduced only by the filter, first by libjpeg, and kept at its size; the web base of an
// upright, an unmarked and a turned camera JPEG.
TEST(BaseJpeg, StreamedBasesEqualTheWholeImagePath) {
  const glintrove::testing::TempDir temp;
  imaging::RasterU8 picture(149, 211, 3);
  std::uint32_t state = 5;
  for (std::size_t y = 0; y < picture.height(); ++y) {
    for (std::size_t x = 0; x < picture.width(); ++x) {
      state = state * 1664525U + 1013904223U;
      for (std::size_t c = 0; c < 3; ++c) {
        // Each channel has its own wavelength, so mixed-up channels change the result. The noise
        // adds 0 to 15, and the sum can reach 263, hence the clamp.
        const double wave = 120.0 * std::sin(double(x * (c + 2) + y * 3) / 5.0);
        picture.at(y, x, c) = static_cast<std::uint8_t>(std::clamp(128.0 + wave + double(state >> 28), 0.0, 255.0));
      }
    }
  }
  const std::vector<std::uint8_t> plain = imaging::encode_jpeg(picture, {95, imaging::ChromaSubsampling::s420, true});
  struct Case {
    bool web;
    int orientation;  // of the camera JPEG's Exif; 0: none
    int width, height;
  };
  // The sizes cover the three routes: 181x127 is a slight reduction, 53x37 about a quarter, and
  // 211x149 the full size. For orientations 6 and 8 the web target is given upright, so its sides
  // are swapped. Orientation 3 turns the picture without swapping them.
  const Case cases[] = {
      {false, 0, 181, 127}, {false, 0, 53, 37}, {false, 0, 211, 149}, {false, 6, 53, 37},
      {true, 1, 181, 127},  {true, 0, 53, 37},  {true, 1, 211, 149},  {true, 6, 127, 181},
      {true, 6, 37, 53},    {true, 3, 53, 37},  {true, 8, 149, 211},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.web ? "web " : "master ") << c.orientation << " " << c.width << "x"
                                      << c.height);
    const std::vector<std::uint8_t> camera =
        c.orientation == 0 ? plain : with_exif_orientation(plain, static_cast<std::uint16_t>(c.orientation));
    const fs::path source = temp.path() / "camera.jpg";
    // Each case reuses the same two files, so the old camera JPEG is truncated. The temporary
    // stream has closed before the writer opens the file.
    std::ofstream(source, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(camera.data()), static_cast<std::streamsize>(camera.size()));
    const fs::path written = temp.path() / "base.jpg";
    const int quality = c.web ? WEB_BASE_JPEG_QUALITY : MASTER_RESIZED_BASE_JPEG_QUALITY;
    if (c.web) {
      write_web_base_jpeg(source, written, c.width, c.height, quality);
    } else {
      write_resized_base_jpeg(source, written, c.width, c.height, quality, false);
    }
    imaging::JpegDecodeOptions reduced;
    // The limits are given as long and short side because decoding happens before the turn: a
    // 127x181 target comes from a stored raster that is wider than high.
    reduced.min_long_side = std::max(c.width, c.height);
    reduced.min_short_side = std::min(c.width, c.height);
    imaging::RasterU8 whole = imaging::decode_jpeg(camera, reduced).rgb;
    // The turn comes before the resample, as the target size is upright. Orientations 0 and 1 need
    // no turn, and the master base stays as stored even when the tag says 6.
    if (c.web && c.orientation > 1) whole = imaging::apply_exif_orientation(whole, c.orientation);
    const auto width = static_cast<std::size_t>(c.width);
    const auto height = static_cast<std::size_t>(c.height);
    // At equal size the filter is skipped, as even a resample to the same size is a step the
    // writers are not expected to take.
    if (whole.width() != width || whole.height() != height) whole = imaging::resample_lanczos3(whole, width, height);
    imaging::JpegEncodeOptions options;
    options.quality = quality;
    std::ifstream in(written, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Comparing the encoded bytes covers pixels, encoder settings and metadata at once. The
    // reference sets nothing but the quality, so a writer that changes another encoder option has
    // to be matched here.
    EXPECT_EQ(bytes, imaging::encode_jpeg(whole, options));
  }
}

}  // namespace
}  // namespace glintrove::pipeline
