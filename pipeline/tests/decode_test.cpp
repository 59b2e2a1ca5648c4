/*
 * Checks how a DNG and its camera JPEG become pixel data and exposure metadata, working from loose
 * tag values up to whole decodes. Tag coercions come first, then the ExifTool JSON built from
 * them, then the program run that yields that JSON, with shell scripts standing in for the
 * program. Pixel decoding is judged against generated fixtures whose ideal rendering can be
 * computed, and against LibRaw's own output for one real camera file. Generated files live in a
 * temporary directory per test, so the tests share nothing but the read-only fixture folder.
 */
#include "glintrove/pipeline/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libraw/libraw.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "glintrove/fixturegen/fixture.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/row_bands.h"
#include "glintrove/pipeline/cli.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/testing/failure_text.h"
#include "glintrove/testing/temp_dir.h"

namespace glintrove::pipeline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The folder is fixed at build time by a macro, so the tests do not depend on the directory they
// are started from.
const fs::path FIXTURES = fs::path(GLINTROVE_FIXTURES_DIR);

// A stand-in exiftool: a shell script that prints `stdout_text`, `stderr_text` and exits with `status`.
fs::path fake_exiftool(const fs::path& dir, const std::string& stdout_text, const std::string& stderr_text,
                       int status) {
  // The script name is fixed, so a second call with the same `dir` replaces the first script. A
  // caller must finish with one fake program before it makes the next.
  fs::path script = dir / "exiftool";
  std::ofstream out(script);
  // The quoted heredoc marker stops the shell from expanding `$`, backticks and backslashes, so
  // JSON arrives unchanged. Empty `stdout_text` still prints one newline.
  out << "#!/bin/sh\ncat <<'GLINTROVE_EOF'\n" << stdout_text << "\nGLINTROVE_EOF\n";
  // The text sits between single quotes in the script, so it must not contain a single quote
  // itself.
  if (!stderr_text.empty()) out << "echo '" << stderr_text << "' >&2\n";
  out << "exit " << status << "\n";
  // Closing flushes the script and gives up the write handle before anyone runs it; Linux refuses
  // to execute a file that is still open for writing.
  out.close();
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// The default 7.0 differs from every number in the table, so a fallback cannot pass for a parsed
// value. Text is trimmed and may use an exponent, "-0.5e1" being -5.0, but it must be a finite
// number as a whole: "1.2.3" and "nan" both give the default. A JSON `true` does not count as 1.
TEST(Coercions, FloatWithDefault) {
  const struct {
    json value;
    double expected;
  } cases[] = {
      {json(), 7.0},          {json(""), 7.0},        {json(0.5), 0.5},        {json(-2), -2.0},
      {json(" 1.25 "), 1.25}, {json("-0.5e1"), -5.0}, {json("undef"), 7.0},    {json("0/0"), 7.0},
      {json("nan"), 7.0},     {json("1.2.3"), 7.0},   {json::array({1}), 7.0}, {json(true), 7.0},
  };
  for (const auto& c : cases) {
    // Names the JSON value in a failure message, since the loop reports the same source line for
    // each case.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(coerce_float(c.value, 7.0), c.expected);
  }
}

// An empty string counts as absent, just like null. Numbers turn into their text, because a file
// name made of digits can arrive as a JSON number.
TEST(Coercions, OptionalText) {
  EXPECT_EQ(coerce_optional_text(json()), std::nullopt);
  EXPECT_EQ(coerce_optional_text(json("")), std::nullopt);
  EXPECT_EQ(coerce_optional_text(json("IMG_0001.CR2")), "IMG_0001.CR2");
  EXPECT_EQ(coerce_optional_text(json(12345)), "12345");
  EXPECT_EQ(coerce_optional_text(json(2.5)), "2.5");
}

// Numbers may be split by spaces, commas or both, and fractions are cut toward zero: -3.9 becomes
// -3, where rounding down would give -4. The count must match exactly, so "1 2 3" with length 2
// yields nothing instead of its first two numbers. One bad element discards the whole tuple.
TEST(Coercions, IntegerTuples) {
  const struct {
    json value;
    std::size_t length;
    std::optional<std::vector<int>> expected;
  } cases[] = {
      {json("12 8"), 2, std::vector<int>{12, 8}},
      {json("12,8"), 2, std::vector<int>{12, 8}},
      {json(" 12.7 , 8 "), 2, std::vector<int>{12, 8}},
      {json("-3.9 4"), 2, std::vector<int>{-3, 4}},
      {json("1 2 3"), 2, std::nullopt},
      {json("16 16 176 240"), 4, std::vector<int>{16, 16, 176, 240}},
      {json::array({1, 2.9}), 2, std::vector<int>{1, 2}},
      {json::array({1, "x"}), 2, std::nullopt},
      {json("12 abc"), 2, std::nullopt},
      {json(""), 2, std::nullopt},
      {json(), 2, std::nullopt},
      {json(5), 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(coerce_int_tuple(c.value, c.length), c.expected);
  }
}

// JSON numbers and text follow different rules: the number 6.9 is cut to 6, while the text "6.0"
// is refused and gives the default. Values outside 1 to 8, such as 0, 9 and -1, also fall back.
// The default 5 is not the valid result of any case, so the two outcomes stay distinct.
TEST(Coercions, OrientationFallsBackToTheGivenDefault) {
  const struct {
    json value;
    int expected;
  } cases[] = {
      {json(6), 6},     {json(6.9), 6},   {json(" 8 "), 8}, {json("3"), 3}, {json(9), 5},    {json(0), 5},
      {json("six"), 5}, {json("6.0"), 5}, {json(), 5},      {json(-1), 5},  {json("-6"), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(coerce_orientation(c.value, 5), c.expected);
  }
}

// The tags mix JSON numbers, numeric text and space-separated lists, so one record passes through
// each kind of coercion. The fallback orientation 1 differs from the tag's 6, which shows that the
// tag wins.
TEST(ExifToolOutput, TagsBecomeTheRecord) {
  const auto metadata = exposure_metadata_from_exiftool_output(
      R"([{"SourceFile":"x.dng","Orientation":6,"BaselineExposure":0.5,"BaselineExposureOffset":"-0.25",
           "OriginalRawFileName":12345,"UniqueCameraModel":"Cam","DefaultCropOrigin":"12 8",
           "DefaultCropSize":"200 160","ActiveArea":"16 16 176 240","RawImageCropTopLeft":"4 6",
           "RawImageCroppedSize":"100 80"}])",
      1);
  // Exact comparison works here because 0.5 and -0.25 have exact binary forms.
  EXPECT_EQ(metadata.baseline_exposure, 0.5);
  EXPECT_EQ(metadata.baseline_exposure_offset, -0.25);
  EXPECT_EQ(metadata.orientation, 6);
  EXPECT_EQ(metadata.original_raw_file_name, "12345");
  EXPECT_EQ(metadata.unique_camera_model, "Cam");
  EXPECT_EQ(metadata.default_crop_origin, (std::array<int, 2>{12, 8}));
  EXPECT_EQ(metadata.default_crop_size, (std::array<int, 2>{200, 160}));
  EXPECT_EQ(metadata.active_area, (std::array<int, 4>{16, 16, 176, 240}));
  EXPECT_EQ(metadata.raw_image_crop_top_left, (std::array<int, 2>{4, 6}));
  EXPECT_EQ(metadata.raw_image_cropped_size, (std::array<int, 2>{100, 80}));
  EXPECT_TRUE(metadata.warnings.empty());
}

TEST(ExifToolOutput, MissingOrUnreadableTagsGiveDefaultsAndWarnings) {
  // An array without a record behaves like a record without tags: the fallback 3 is returned and
  // the absent BaselineExposure is reported.
  const auto empty = exposure_metadata_from_exiftool_output("[]", 3);
  EXPECT_EQ(empty.baseline_exposure, 0.0);
  EXPECT_EQ(empty.orientation, 3);
  EXPECT_EQ(empty.warnings,
            std::vector<std::string>{"BaselineExposure not available in source RAW metadata; using 0.0."});

  // Present but undefined (a 0/0 rational): 0.0 without a warning; a bad orientation keeps the fallback.
  const auto undefined = exposure_metadata_from_exiftool_output(R"([{"BaselineExposure":"undef","Orientation":9}])", 8);
  EXPECT_EQ(undefined.baseline_exposure, 0.0);
  EXPECT_EQ(undefined.orientation, 8);
  EXPECT_TRUE(undefined.warnings.empty());

  const auto garbage = exposure_metadata_from_exiftool_output("this is not json", 2);
  EXPECT_EQ(garbage.orientation, 2);
  ASSERT_EQ(garbage.warnings.size(), 1U);
  // Only the fixed start is compared, as the details after it depend on the JSON parser's wording.
  EXPECT_THAT(garbage.warnings[0],
              StartsWith("ExifTool returned unreadable JSON; defaulting exposure metadata to 0.0. Details: "));
}

// The scripts ignore their arguments, so the tags come from the script text and not from the DNG.
// A failed run must still return a usable record with a warning instead of throwing, because
// exposure metadata has defaults to fall back on.
TEST(ReadExposureMetadata, ThroughFakeExifToolPrograms) {
  const glintrove::testing::TempDir temp;
  const fs::path& dir = temp.path();
  const fs::path raw = FIXTURES / "raw" / "canon550d_magiclantern_colorchart.dng";

  const auto ok =
      read_exposure_metadata(raw, fake_exiftool(dir, R"([{"BaselineExposure":1.5,"Orientation":8}])", "", 0));
  EXPECT_EQ(ok.baseline_exposure, 1.5);
  EXPECT_EQ(ok.orientation, 8);
  EXPECT_TRUE(ok.warnings.empty());

  // With a non-zero exit, the program's error text becomes the detail of the warning.
  const auto failing = read_exposure_metadata(raw, fake_exiftool(dir, "", "Error: File format error", 1));
  EXPECT_EQ(failing.baseline_exposure, 0.0);
  EXPECT_EQ(failing.orientation, 1);
  EXPECT_EQ(failing.warnings, std::vector<std::string>{"ExifTool metadata read failed; defaulting exposure metadata "
                                                       "to 0.0. Details: Error: File format error"});

  // Without any error text the exit status is the one clue left, so the warning must name it.
  const auto silent_failure = read_exposure_metadata(raw, fake_exiftool(dir, "", "", 3));
  ASSERT_EQ(silent_failure.warnings.size(), 1U);
  EXPECT_THAT(silent_failure.warnings[0], HasSubstr("exited with status 3"));

  // Exit status 0 is not enough: output that does not parse takes the same path as broken JSON
  // text.
  const auto garbage = read_exposure_metadata(raw, fake_exiftool(dir, "<html>", "", 0));
  ASSERT_EQ(garbage.warnings.size(), 1U);
  EXPECT_THAT(garbage.warnings[0], HasSubstr("unreadable JSON"));

  // Having no program at all is a normal setup, so it gives the defaults without a warning, unlike
  // a program that ran and failed.
  const auto missing = read_exposure_metadata(raw, std::nullopt);
  EXPECT_EQ(missing.baseline_exposure, 0.0);
  EXPECT_TRUE(missing.warnings.empty());
}

TEST(ReadExposureMetadata, RealDngWithUndefinedBaselineExposure) {
  const auto metadata = read_exposure_metadata(FIXTURES / "raw" / "canon550d_magiclantern_colorchart.dng");
  EXPECT_EQ(metadata.baseline_exposure, 0.0);
  EXPECT_TRUE(metadata.warnings.empty());  // the tag is present, only undefined
  EXPECT_EQ(metadata.unique_camera_model, "Canon EOS Kiss X4");
  EXPECT_EQ(metadata.default_crop_size, (std::array<int, 2>{1734, 1156}));
  // The order is top, left, bottom, right. The height 1182 - 26 = 1156 and the width 1886 - 152 =
  // 1734 agree with the crop size above, which is width first.
  EXPECT_EQ(metadata.active_area, (std::array<int, 4>{26, 152, 1182, 1886}));
}

TEST(OrientationFallback, ReadsTheFirstImageDirectoryOrGivesOne) {
  const glintrove::testing::TempDir temp;
  const fs::path& dir = temp.path();
  fixturegen::FixturePlan pair_plan;
  pair_plan.raw_width = 64;
  pair_plan.raw_height = 48;
  pair_plan.margins = {};
  // Any value but 1 would do here; 1 is also the answer for unreadable files and would hide a
  // failed read.
  pair_plan.raw_orientation = 6;
  const auto truth = fixturegen::write_fixture_pair(dir, "turned", pair_plan);
  EXPECT_EQ(read_image_orientation_fallback(truth.dng_path), 6);
  // Missing exiftool: the file's own tag is the orientation.
  EXPECT_EQ(read_exposure_metadata(truth.dng_path, std::nullopt).orientation, 6);

  EXPECT_EQ(read_image_orientation_fallback(truth.jpeg_path), 1);  // not TIFF
  EXPECT_EQ(read_image_orientation_fallback(dir / "absent.dng"), 1);
  // Three bytes end inside the eight-byte TIFF header, so there is no directory offset to read.
  // The temporary stream closes at the end of the statement, before the file is opened again.
  std::ofstream(dir / "short.dng") << "II*";
  EXPECT_EQ(read_image_orientation_fallback(dir / "short.dng"), 1);
  // A complete header whose directory offset, 0x7FFFFFFF in little-endian order, points far past
  // the end of the file. The explicit length 8 is needed because the literal contains a zero byte,
  // where a plain C string would stop.
  std::ofstream(dir / "far.dng", std::ios::binary) << std::string("II*\0\xff\xff\xff\x7f", 8);
  EXPECT_EQ(read_image_orientation_fallback(dir / "far.dng"), 1);
}

TEST(DecodeRaw, LibRawRenderingIsLinearAndUnturned) {
  const glintrove::testing::TempDir temp;
  const fs::path& dir = temp.path();
  fixturegen::FixturePlan pair_plan;
  pair_plan.raw_width = 96;
  pair_plan.raw_height = 64;
  pair_plan.dng_kind = fixturegen::DngKind::linear_raw;
  pair_plan.raw_orientation = 6;
  const auto truth = fixturegen::write_fixture_pair(dir, "pair", pair_plan);
  const imaging::RasterU16 rendering = decode_dng_to_linear_rgb16(truth.dng_path);
  // Orientation 6 would swap the sides if it were applied, and 96x64 is not square, so these size
  // checks catch a turned image.
  ASSERT_EQ(rendering.width(), static_cast<std::size_t>(truth.raw_width));
  ASSERT_EQ(rendering.height(), static_cast<std::size_t>(truth.raw_height));
  ASSERT_EQ(rendering.channels(), 3U);
  const imaging::RasterF32 expected = fixturegen::expected_raw_rendering(pair_plan);
  ASSERT_EQ(expected.width(), rendering.width());
  // Tracks the largest error instead of the mean, so a single wrong sample is enough to fail. The
  // limit 0.01 is about 655 of the 65535 codes.
  double worst = 0.0;
  for (std::size_t i = 0; i < expected.data().size(); ++i) {
    worst = std::max(worst, std::fabs(rendering.data()[i] / 65535.0 - expected.data()[i]));
  }
  EXPECT_LT(worst, 0.01);
}

// LibRaw's own processed image for `raw` with the pipeline's settings, copied out by LibRaw.
imaging::RasterU16 libraw_own_rendering(const fs::path& raw, int quality) {
  LibRaw processor;
  auto& params = processor.imgdata.params;
  // These settings must stay equal to those of the pipeline's decoder, since the result is
  // compared sample for sample. Gamma 1.0 with no automatic brightening keeps the values linear,
  // and flip 0 keeps the sensor orientation.
  params.gamm[0] = 1.0;
  params.gamm[1] = 1.0;
  params.no_auto_bright = 1;
  params.output_bps = 16;
  params.use_camera_wb = 1;
  params.highlight = 0;
  params.output_color = 1;
  params.user_flip = 0;
  params.user_qual = quality;
  // EXPECT is used because the fatal ASSERT macros return without a value and do not compile in a
  // function that returns a raster. The null check further down therefore has to leave by hand.
  EXPECT_EQ(processor.open_file(raw.c_str()), LIBRAW_SUCCESS);
  EXPECT_EQ(processor.unpack(), LIBRAW_SUCCESS);
  EXPECT_EQ(processor.dcraw_process(), LIBRAW_SUCCESS);
  int code = 0;
  libraw_processed_image_t* image = processor.dcraw_make_mem_image(&code);
  EXPECT_NE(image, nullptr);
  if (image == nullptr) return {};
  imaging::RasterU16 rendering(image->height, image->width, 3);
  // `data_size` counts bytes: three 16-bit samples make 6 bytes per pixel, which matches the
  // raster allocated just above.
  std::memcpy(rendering.data().data(), image->data, image->data_size);
  // LibRaw allocated the image, so LibRaw must release it, and only after the copy.
  LibRaw::dcraw_clear_mem(image);
  return rendering;
}

// The rendering is made inside LibRaw's buffer, band by band on several threads; it must be exactly the image
// LibRaw itself hands out, for the method the pipeline uses and for LibRaw's default, whether the bands are
// made one after the other or several at once (and finished out of order).
TEST(DecodeRaw, RenderingIsExactlyLibRawsOwnImage) {
  const glintrove::testing::TempDir temp;
  fixturegen::FixturePlan plan;
  plan.raw_width = 341;  // odd sizes: the row bands do not divide evenly
  plan.raw_height = 255;
  const auto generated = fixturegen::write_fixture_pair(temp.path(), "odd", plan);
  const fs::path real = FIXTURES / "raw" / "canon550d_magiclantern_colorchart.dng";
  // `demosaic` and `quality` name the same method twice, once for the pipeline and once as
  // LibRaw's number: ppg goes with 2 and ahd with 3. They must change together, or two different
  // methods get compared.
  const struct {
    fs::path raw;
    Demosaic demosaic;
    int quality;
    std::size_t threads;  // 0: as many as the machine has
  } cases[] = {{real, Demosaic::ppg, 2, 0},
               {real, Demosaic::ahd, 3, 0},
               {generated.dng_path, Demosaic::ppg, 2, 0},
               {real, Demosaic::ppg, 2, 1},
               {real, Demosaic::ppg, 2, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.filename().string() + " " + std::string(choice_name(c.demosaic)) + " threads " +
                 std::to_string(c.threads));
    // The override lasts as long as the object does. The optional stays empty for 0, which leaves
    // the machine's own thread count in force.
    std::optional<imaging::RowBandThreadsOverride> threads;
    if (c.threads > 0) threads.emplace(c.threads);
    const imaging::RasterU16 ours = decode_dng_rendering(c.raw, c.demosaic).rendering;
    // Ends the override before the reference image is made, so it covers the pipeline's decode
    // alone.
    threads.reset();
    const imaging::RasterU16 libraw = libraw_own_rendering(c.raw, c.quality);
    ASSERT_EQ(ours.width(), libraw.width());
    ASSERT_EQ(ours.height(), libraw.height());
    EXPECT_TRUE(std::ranges::equal(ours.data(), libraw.data()));
  }
}

TEST(DecodeRaw, RealCameraDngAndUnreadableFiles) {
  const imaging::RasterU16 rendering =
      decode_dng_to_linear_rgb16(FIXTURES / "raw" / "canon550d_magiclantern_colorchart.dng");
  // The same size as the file's default crop and active area, so the masked border of the sensor
  // is not part of the rendering.
  EXPECT_EQ(rendering.width(), 1734U);
  EXPECT_EQ(rendering.height(), 1156U);

  const glintrove::testing::TempDir temp;
  const fs::path& dir = temp.path();
  std::ofstream(dir / "bad.dng") << "not a raw file at all";
  // An unreadable RAW file is not an expected pipeline failure.
  const std::string failure = glintrove::testing::failure_text_other_than<PipelineError, std::runtime_error>(
      [&] { (void)decode_dng_to_linear_rgb16(dir / "bad.dng"); });
  EXPECT_THAT(failure, HasSubstr("LibRaw could not open"));
}

TEST(DecodeJpeg, LinearLightStoredOrientationGrayAsRgb) {
  // Codes 10 and 11 lie on either side of the sRGB curve's linear segment.
  imaging::RasterU8 flat(8, 8, 1);
  // The raster is 8 wide, so `i % 8` is the column: the left half holds code 10, the right half
  // code 11. Quality 100 keeps the two neighbouring codes apart through the lossy encoding.
  for (std::size_t i = 0; i < flat.data().size(); ++i) flat.data()[i] = i % 8 < 4 ? 10 : 11;
  const glintrove::testing::TempDir temp;
  const fs::path& dir = temp.path();
  imaging::JpegEncodeOptions options;
  options.quality = 100;
  const auto bytes = imaging::encode_jpeg(flat, options);
  std::ofstream(dir / "gray.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const imaging::RasterF32 linear = decode_jpeg_to_linear_rgb(dir / "gray.jpg");
  ASSERT_EQ(linear.channels(), 3U);
  EXPECT_EQ(linear.at(0, 0, 0), linear.at(0, 0, 1));
  EXPECT_EQ(linear.at(0, 0, 1), linear.at(0, 0, 2));
  // sRGB codes 10 and 11 in linear light (the other segment would give 0.00303452 and 0.00333880).
  EXPECT_NEAR(linear.at(0, 0, 0), 0.0030352698, 5e-9);
  // The tolerance separates the two segments of the curve: at code 11 they differ by about 7.7e-6,
  // and at code 10 by about 7.5e-7, both far above 5e-9.
  EXPECT_NEAR(linear.at(0, 7, 0), 0.0033465358, 5e-9);

  // EXIF orientation 6: the raster stays as stored (not turned upright).
  fixturegen::FixturePlan pair_plan;
  pair_plan.raw_width = 96;
  pair_plan.raw_height = 64;
  pair_plan.margins = {};
  pair_plan.jpeg_orientation = 6;
  pair_plan.jpeg_quality = 100;
  const auto truth = fixturegen::write_fixture_pair(dir, "turned", pair_plan);
  const imaging::RasterF32 stored = decode_jpeg_to_linear_rgb(truth.jpeg_path);
  const imaging::RasterF32 expected = fixturegen::expected_jpeg_linear(pair_plan);
  ASSERT_EQ(stored.width(), static_cast<std::size_t>(truth.jpeg_width));
  ASSERT_EQ(stored.height(), static_cast<std::size_t>(truth.jpeg_height));
  // A 96x64 upright picture with orientation 6 is stored 64 wide. The literal number holds even if
  // the fixture's record and the decoder were wrong in the same way.
  ASSERT_EQ(stored.width(), 64U);
  ASSERT_EQ(expected.width(), stored.width());
  // A mean is used here because JPEG is lossy and single samples may stray further than the
  // average.
  double total_error = 0.0;
  for (std::size_t i = 0; i < stored.data().size(); ++i)
    total_error += std::fabs(stored.data()[i] - expected.data()[i]);
  EXPECT_LT(total_error / static_cast<double>(stored.data().size()), 0.01);
}

// The second pixel gives 0.1063 + 0.1788 + 0.1444 = 0.4295. Its blue of 2.0 is not clamped to 1.0,
// which would give 0.3573. The weights add up to 1, so 16-bit white scaled by 1/65535 comes out as
// 1.0.
TEST(Luma, Bt709WeightsInFloat) {
  const imaging::RasterF32 rgb(1, 2, 3, {1.0F, 0.0F, 0.0F, 0.5F, 0.25F, 2.0F});
  const imaging::RasterF32 luma = bt709_luma(rgb);
  EXPECT_FLOAT_EQ(luma.data()[0], 0.2126F);
  EXPECT_FLOAT_EQ(luma.data()[1], 0.2126F * 0.5F + 0.7152F * 0.25F + 0.0722F * 2.0F);
  const imaging::RasterU16 rgb16(1, 1, 3, {65535, 65535, 65535});
  EXPECT_NEAR(bt709_luma(rgb16, 1.0F / 65535.0F).data()[0], 1.0F, 1e-6F);
}

TEST(RawSource, AppleRawIsRefusedOffMacOsEvenWithAHelper) {
  PipelineOptions options;
  options.raw_source = RawSource::apple_raw;
  // The helper is set so that the refusal below can only come from the platform check. The
  // expected text holds for builds on systems other than macOS.
  options.apple_raw_helper = "/bin/true";
  EXPECT_EQ(glintrove::testing::failure_text<PipelineError>([&] { (void)resolve_raw_source(options); }),
            "Apple RAW decode requested but this is not macOS.");
  options.raw_source = RawSource::libraw;
  // The helper option is still set at this point, yet choosing LibRaw must not carry its path into
  // the result.
  EXPECT_EQ(resolve_raw_source(options).source, RawSource::libraw);
  EXPECT_FALSE(resolve_raw_source(options).helper_path);
}

}  // namespace
}  // namespace glintrove::pipeline
