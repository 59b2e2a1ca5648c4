// The generated pairs checked with the real readers: LibRaw renders the DNG to the intended scene values,
// exiftool reads the tags that were written, and the JPEG lies on the rendering at the recorded offset.

#include "glintrove/fixturegen/fixture.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "glintrove/common/files.h"
#include "glintrove/imaging/jpeg_codec.h"

namespace fg = glintrove::fixturegen;
namespace im = glintrove::imaging;
namespace fs = std::filesystem;

namespace {

// The directory is emptied before each use, so no output of an earlier run can satisfy a check.
// Tests must therefore use distinct names: a second call with the same name wipes what the first
// caller wrote.
fs::path scratch_dir(const std::string& name) {
  fs::path dir = fs::path(GLINTROVE_BINARY_DIR) / "test-output" / "fixturegen" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct Rendering {
  im::RasterF32 rgb;  // LibRaw output / 65535
  // Holds LibRaw's own rotation code, not the EXIF number. It is read before user_flip = 0
  // switches the rotation off for the output.
  int flip_after_open = 0;
  float maximum = 0;  // LibRaw's maximum after processing (shows adjust_maximum_thr)
};

// The decode the pipeline uses: linear gamma, no auto-bright, 16 bits, camera WB, clipped highlights,
// sRGB primaries, no rotation.
Rendering libraw_render(const fs::path& path) {
  // LibRaw's object is very large, so it lives on the heap rather than on the stack.
  auto raw = std::make_unique<LibRaw>();
  if (raw->open_file(path.c_str()) != LIBRAW_SUCCESS) throw std::runtime_error("LibRaw cannot open " + path.string());
  Rendering out;
  // open_file has only parsed the metadata by now, so this is the orientation LibRaw took from the
  // file, which the tests compare with the written tag.
  out.flip_after_open = raw->imgdata.sizes.flip;
  if (raw->unpack() != LIBRAW_SUCCESS) throw std::runtime_error("LibRaw cannot unpack");
  auto& p = raw->imgdata.params;
  p.gamm[0] = 1.0;
  p.gamm[1] = 1.0;
  p.no_auto_bright = 1;
  p.output_bps = 16;
  p.use_camera_wb = 1;
  p.highlight = 0;
  p.output_color = 1;
  p.user_flip = 0;
  if (raw->dcraw_process() != LIBRAW_SUCCESS) throw std::runtime_error("LibRaw cannot process");
  out.maximum = static_cast<float>(raw->imgdata.color.maximum);
  int err = 0;
  // The image is a separate allocation that belongs to the caller. It has to be given back with
  // dcraw_clear_mem, after the samples have been copied out.
  libraw_processed_image_t* image = raw->dcraw_make_mem_image(&err);
  if (image == nullptr) throw std::runtime_error("LibRaw gave no image");
  out.rgb = im::RasterF32(image->height, image->width, 3);
  // The data field is declared as bytes, but output_bps = 16 makes it an array of 16-bit samples
  // in the machine's byte order, three per pixel. One flat index serves both sides because the
  // raster is filled in the same row, column, channel order.
  const auto* samples = reinterpret_cast<const std::uint16_t*>(image->data);
  for (std::size_t i = 0; i < out.rgb.data().size(); ++i) out.rgb.data()[i] = samples[i] / 65535.0f;
  LibRaw::dcraw_clear_mem(image);
  return out;
}

// The raster turned for display by EXIF orientation `o`.
im::RasterF32 turned(const im::RasterF32& in, int o) {
  const std::size_t h = in.height(), w = in.width();
  // Orientations 5 to 8 exchange rows and columns, so the output takes the input's width as its
  // height and the reverse.
  const bool swap = o >= 5 && o <= 8;
  im::RasterF32 out(swap ? w : h, swap ? h : w, 3);
  // The loop runs over the output and looks up the input pixel (sr, sc) each position comes from,
  // so no output pixel is left unset. With orientation 6 and an input 2 high and 3 wide, the
  // output is 3 high and 2 wide, and its (0, 0) reads input (2 - 1 - 0, 0) = (1, 0): the bottom
  // left corner moves to the top left.
  for (std::size_t r = 0; r < out.height(); ++r) {
    for (std::size_t c = 0; c < out.width(); ++c) {
      std::size_t sr = r, sc = c;
      switch (o) {
        case 2:
          sc = w - 1 - c;
          break;
        case 3:
          sr = h - 1 - r;
          sc = w - 1 - c;
          break;
        case 4:
          sr = h - 1 - r;
          break;
        case 5:
          sr = c;
          sc = r;
          break;
        case 6:
          sr = h - 1 - c;
          sc = r;
          break;
        case 7:
          sr = h - 1 - c;
          sc = w - 1 - r;
          break;
        case 8:
          sr = c;
          sc = w - 1 - r;
          break;
        // Orientation 1, and any value outside 2 to 8, copies the raster unchanged.
        default:
          break;
      }
      for (std::size_t ch = 0; ch < 3; ++ch) out.at(r, c, ch) = in.at(sr, sc, ch);
    }
  }
  return out;
}

// The quarter turns 6 and 8 undo each other. The mirrorings, the half turn and the two transposing
// orientations 5 and 7 are their own inverses, so they pass through unchanged.
int inverse(int o) { return o == 6 ? 8 : o == 8 ? 6 : o; }

// The sRGB decoding curve for a value scaled to 0..1: a straight line near black, a power curve
// above it. An encoded 0.5 gives (0.555 / 1.055)^2.4, about 0.214.
float srgb_to_linear(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }

// The tags go into the command unquoted, so that the shell splits them into separate options. With
// -n exiftool prints plain numbers instead of formatted text, and -j wraps the result in an array
// with one object per file, hence at(0). If exiftool prints nothing, the parse throws and the test
// fails.
nlohmann::json exiftool_json(const fs::path& path, const std::string& tags) {
  const std::string command = "exiftool -j -n " + tags + " '" + path.string() + "' 2>/dev/null";
  // pclose as the deleter closes the pipe and waits for the child on every way out, also when the
  // parse throws.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run exiftool");
  std::string text;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe.get())) text.append(buffer, n);
  return nlohmann::json::parse(text).at(0);
}

std::string run_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string text;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe.get())) text.append(buffer, n);
  return text;
}

// When the read yields no value the result is an empty vector, not an exception.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  return glintrove::common::read_file_bytes(path).value_or(std::vector<std::uint8_t>{});
}

// Mean absolute log2 difference between the JPEG (linear) and the aligned rendering scaled by the exposure
// difference, over the JPEG's midtones, with the JPEG placed at (left, top).
double mean_log_error(const im::RasterF32& aligned, const im::RasterF32& jpeg, int left, int top, double ev) {
  double sum = 0;
  std::size_t n = 0;
  // The difference is log2(rendering / JPEG), so it is negative for a darker rendering, and the
  // factor has the opposite sign. At -3 the factor is 8, and a rendering value of 0.025 is
  // compared as 0.2.
  const float unscale = static_cast<float>(std::exp2(-ev));
  for (std::size_t r = 0; r < jpeg.height(); ++r) {
    for (std::size_t c = 0; c < jpeg.width(); ++c) {
      const float j = jpeg.at(r, c, 1);
      // Only green is compared. Below 0.03 a single 8-bit step is already a large ratio, and above
      // 0.7 the JPEG comes close to its clip. The choice depends on the JPEG alone, so each
      // placement tried is judged over the same pixels.
      if (j < 0.03f || j > 0.7f) continue;
      // The offsets must not be negative and the whole JPEG must fit inside the rendering at them:
      // they are cast to unsigned and used as indices. The callers check this first.
      const float a = aligned.at(r + static_cast<std::size_t>(top), c + static_cast<std::size_t>(left), 1) * unscale;
      // The floor keeps the logarithm finite where the rendering is 0.
      sum += std::abs(std::log2(std::max(a, 1e-6f) / j));
      ++n;
    }
  }
  // Without a midtone pixel there is nothing to average. The huge value then fails an upper limit
  // instead of passing as a perfect match.
  return n > 0 ? sum / static_cast<double>(n) : 1e9;
}

// Median of log2(rendering / JPEG) over the JPEG's green midtones.
double median_log_ratio(const im::RasterF32& aligned, const im::RasterF32& jpeg, int left, int top) {
  std::vector<double> ratios;
  for (std::size_t r = 0; r < jpeg.height(); ++r) {
    for (std::size_t c = 0; c < jpeg.width(); ++c) {
      const float j = jpeg.at(r, c, 1);
      const float a = aligned.at(r + static_cast<std::size_t>(top), c + static_cast<std::size_t>(left), 1);
      // Unlike mean_log_error, which puts a floor under the rendering, this leaves out values at
      // or below 0, so they cannot pull the median towards the dark side.
      if (j < 0.03f || j > 0.7f || a <= 0) continue;
      ratios.push_back(std::log2(a / j));
    }
  }
  // Only the middle element has to be in its sorted place, so a full sort is not needed. For an
  // even count this is the upper of the two middle values: index 2 of 4.
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
  return ratios[ratios.size() / 2];
}

// The pixels stay in the order the decoder gives them; no orientation is applied here, so the
// caller has to turn the rendering to match.
im::RasterF32 jpeg_linear(const fs::path& path) {
  const im::DecodedJpeg d = im::decode_jpeg_file(path);
  im::RasterF32 out(d.rgb.height(), d.rgb.width(), 3);
  for (std::size_t i = 0; i < out.data().size(); ++i) out.data()[i] = srgb_to_linear(d.rgb.data()[i] / 255.0f);
  return out;
}

}  // namespace

// LibRaw renders exactly the intended scene values: LinearRaw to within raw quantisation, the Bayer CFA
// within demosaicing error away from edges; sizes, orientation and ActiveArea behave as documented.
TEST(FixtureDng, LibRawRendersTheIntendedScene) {
  struct Case {
    const char* name;
    fg::DngKind kind;
    int orientation;
    fg::ActiveAreaMode area;
    fg::RawPeak peak;
    // LibRaw numbers its flips differently from EXIF: orientation 1 becomes 0, 2 becomes 1 and 8
    // becomes 5, while 3 and 6 keep their numbers.
    int expected_flip;
  };
  const Case cases[] = {
      {"cfa", fg::DngKind::bayer_rggb, 1, fg::ActiveAreaMode::absent, fg::RawPeak::at_white, 0},
      {"linear", fg::DngKind::linear_raw, 1, fg::ActiveAreaMode::absent, fg::RawPeak::at_white, 0},
      {"linear_below", fg::DngKind::linear_raw, 3, fg::ActiveAreaMode::exact, fg::RawPeak::below_threshold, 3},
      {"cfa_o6_area", fg::DngKind::bayer_rggb, 6, fg::ActiveAreaMode::exact, fg::RawPeak::at_white, 6},
      {"linear_o2_area_short", fg::DngKind::linear_raw, 2, fg::ActiveAreaMode::off_by_one, fg::RawPeak::at_white, 1},
      {"cfa_o8_below", fg::DngKind::bayer_rggb, 8, fg::ActiveAreaMode::absent, fg::RawPeak::below_threshold, 5},
  };
  const fs::path dir = scratch_dir("render");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fg::FixturePlan pair_plan;
    pair_plan.raw_width = 200;
    pair_plan.raw_height = 136;
    pair_plan.dng_kind = k.kind;
    pair_plan.raw_orientation = k.orientation;
    pair_plan.active_area = k.area;
    pair_plan.raw_peak = k.peak;
    pair_plan.exposure_difference_ev = -3.0;
    // With the sky 2.5 stops up, -3.5 puts the peak near 2^-1 = 0.5 of white, well under the 75 %
    // limit. At -3.0 it would be 2^-0.5, about 0.71, and only just under it.
    if (k.peak == fg::RawPeak::below_threshold) pair_plan.exposure_difference_ev = -3.5;
    const fg::FixtureTruth truth = fg::write_fixture_pair(dir, k.name, pair_plan);

    // When the brightest raw value lies between 75 % and 100 % of white, LibRaw takes that value
    // as its new maximum and the whole rendering gets brighter. A peak exactly at white or under
    // the threshold leaves the scale alone, which the comparison with the expected values depends
    // on.
    if (k.peak == fg::RawPeak::at_white) {
      EXPECT_EQ(truth.raw_peak_value, pair_plan.white_level);
    } else {
      EXPECT_LT(truth.raw_peak_value, pair_plan.black_level + 0.75 * (pair_plan.white_level - pair_plan.black_level));
    }

    const Rendering rendering = libraw_render(truth.dng_path);
    EXPECT_EQ(rendering.flip_after_open, k.expected_flip);
    // Sizes are asserted, not just expected, because the loops below index both rasters with the
    // same coordinates.
    ASSERT_EQ(static_cast<int>(rendering.rgb.width()), truth.raw_width);
    ASSERT_EQ(static_cast<int>(rendering.rgb.height()), truth.raw_height);
    const im::RasterF32 expected = fg::expected_raw_rendering(pair_plan);
    ASSERT_EQ(expected.width(), rendering.rgb.width());
    ASSERT_EQ(expected.height(), rendering.rgb.height());

    // Per-pixel error, skipping a 3-pixel frame where demosaicing lacks neighbours.
    std::vector<float> errors;
    float worst = 0;
    std::array<std::size_t, 3> worst_at{};
    // Written as r + 3 < height because the sizes are unsigned: height - 3 would wrap round for an
    // image less than 3 pixels high.
    for (std::size_t r = 3; r + 3 < expected.height(); ++r) {
      for (std::size_t c = 3; c + 3 < expected.width(); ++c) {
        for (std::size_t ch = 0; ch < 3; ++ch) {
          const float e = std::abs(rendering.rgb.at(r, c, ch) - expected.at(r, c, ch));
          errors.push_back(e);
          if (e > worst) {
            worst = e;
            worst_at = {r, c, ch};
          }
        }
      }
    }
    std::sort(errors.begin(), errors.end());
    const float median = errors[errors.size() / 2];
    const float p90 = errors[errors.size() * 9 / 10];
    // LinearRaw needs no demosaicing, so even the worst sample has to be right, to within 3e-4 or
    // about 20 steps of 65535. For the Bayer image the worst sample says little, since
    // interpolation fails at sharp edges. There the median and the 90th percentile are limited
    // instead.
    if (k.kind == fg::DngKind::linear_raw) {
      EXPECT_LT(worst, 3e-4f) << "at row " << worst_at[0] << " column " << worst_at[1] << " channel " << worst_at[2]
                              << ": " << rendering.rgb.at(worst_at[0], worst_at[1], worst_at[2]) << " instead of "
                              << expected.at(worst_at[0], worst_at[1], worst_at[2]);  // raw quantisation x WB gain
    } else {
      EXPECT_LT(median, 5e-4f);
      EXPECT_LT(p90, 0.01f);
    }
  }
}

// The guard for LibRaw's adjust_maximum_thr: a peak that would land between 75 % and 100 % is refused.
TEST(FixtureDng, RefusesAPeakBetweenThresholdAndWhite) {
  fg::FixturePlan pair_plan;
  pair_plan.raw_peak = fg::RawPeak::below_threshold;
  // The peak is 2^(2.5 - 2.6) = 2^-0.1, about 0.93 of white, inside the range where LibRaw would
  // move its maximum.
  pair_plan.exposure_difference_ev = -2.6;  // sky 2.5 stops up: about 0.93 of white
  EXPECT_THROW((void)fg::write_fixture_pair(scratch_dir("peak"), "p", pair_plan), std::invalid_argument);
}

// exiftool reads every tag the pipeline looks at, and finds no fault in the DNG or the JPEG.
TEST(FixtureMetadata, ExiftoolReadsTheWrittenTags) {
  const fs::path dir = scratch_dir("exiftool");
  fg::FixturePlan pair_plan;
  pair_plan.raw_orientation = 6;
  pair_plan.jpeg_orientation = 6;
  pair_plan.default_crop = fg::CropTagMode::exact;
  pair_plan.active_area = fg::ActiveAreaMode::exact;
  pair_plan.baseline_exposure = 0.75;
  pair_plan.baseline_exposure_offset = -0.25;
  pair_plan.original_raw_file_name = "DSC01234.ARW";
  // The optional segments are switched on together, so one JPEG shows that they can stand side by
  // side and the validation below covers them in a single run.
  pair_plan.icc = pair_plan.xmp = pair_plan.app13 = pair_plan.maker_app = pair_plan.mpf_preview = true;
  pair_plan.jfif = pair_plan.adobe = true;
  pair_plan.comment = "camera comment";
  const fg::FixtureTruth truth = fg::write_fixture_pair(dir, "IMG_0001", pair_plan);

  const auto dng = exiftool_json(truth.dng_path,
                                 "-Make -Model -DefaultCropOrigin -DefaultCropSize -ActiveArea -BaselineExposure "
                                 "-BaselineExposureOffset -Orientation -OriginalRawFileName -UniqueCameraModel");
  EXPECT_EQ(dng.at("Make"), pair_plan.exif.make);
  EXPECT_EQ(dng.at("Model"), pair_plan.exif.model);
  EXPECT_EQ(dng.at("Orientation"), 6);
  EXPECT_DOUBLE_EQ(dng.at("BaselineExposure").get<double>(), 0.75);
  EXPECT_DOUBLE_EQ(dng.at("BaselineExposureOffset").get<double>(), -0.25);
  EXPECT_EQ(dng.at("OriginalRawFileName"), "DSC01234.ARW");
  EXPECT_EQ(dng.at("UniqueCameraModel"), "Glintrove Synthetic One");
  // Upright 320 x 240 with margins L6 T4 R10 B8, stored turned by orientation 8: the crop's rectangle in
  // the stored (240 x 320) frame starts at (top 4, left 10).
  EXPECT_EQ(dng.at("DefaultCropOrigin"), "4 10");
  // Both tags give the horizontal value first. Stored column 0 is the upright top row and stored
  // row 0 the upright right column, so the crop begins 4 from the left and 10 from the top. It is
  // 240 - 4 - 8 = 228 wide and 320 - 6 - 10 = 304 high.
  EXPECT_EQ(dng.at("DefaultCropSize"), "228 304");
  // The order is top, left, bottom, right, in the stored frame: 326 - 6 = 320 rows and 248 - 8 =
  // 240 columns.
  EXPECT_EQ(dng.at("ActiveArea"), "6 8 326 248");
  EXPECT_EQ(truth.raw_width, 240);
  EXPECT_EQ(truth.raw_height, 320);
  EXPECT_EQ(truth.jpeg_width, 228);
  EXPECT_EQ(truth.jpeg_height, 304);
  // Raw and JPEG share orientation 6, so the aligned frame is the stored raw frame and the offset
  // equals DefaultCropOrigin.
  EXPECT_EQ((std::array<int, 2>{truth.aligned_crop_left, truth.aligned_crop_top}), (std::array<int, 2>{4, 10}));

  const auto jpeg = exiftool_json(truth.jpeg_path,
                                  "-Make -Model -DateTimeOriginal -Orientation -ExposureTime -FNumber -ISO "
                                  "-Comment -Caption-Abstract -Rating -Label -Subject -Creator -ProfileDescription "
                                  "-NumberOfImages -JFIFVersion -ColorTransform");
  EXPECT_EQ(jpeg.at("Make"), pair_plan.exif.make);
  EXPECT_EQ(jpeg.at("Model"), pair_plan.exif.model);
  EXPECT_EQ(jpeg.at("DateTimeOriginal"), pair_plan.exif.date_time_original);
  EXPECT_EQ(jpeg.at("Orientation"), 6);
  EXPECT_DOUBLE_EQ(jpeg.at("ExposureTime").get<double>(), 1.0 / 250);
  EXPECT_DOUBLE_EQ(jpeg.at("FNumber").get<double>(), 5.6);
  EXPECT_EQ(jpeg.at("ISO"), 200);
  EXPECT_EQ(jpeg.at("Comment"), "camera comment");
  EXPECT_EQ(jpeg.at("Caption-Abstract"), "Synthetic test scene");
  EXPECT_EQ(jpeg.at("Rating"), 3);
  EXPECT_EQ(jpeg.at("Label"), "Red");
  // XMP is XML, so the ampersand has to be escaped in the packet; exiftool hands back the plain
  // character.
  EXPECT_EQ(jpeg.at("Subject"), nlohmann::json::array({"synthetic", "test & bench"}));
  EXPECT_EQ(jpeg.at("Creator"), "Fixture Photographer");
  EXPECT_EQ(jpeg.at("JFIFVersion"), "1 1");
  EXPECT_EQ(jpeg.at("ColorTransform"), 1);
  EXPECT_EQ(jpeg.at("ProfileDescription"), "Glintrove synthetic sRGB-like");
  EXPECT_EQ(jpeg.at("NumberOfImages"), 2);

  // The text searched for includes the padding exiftool puts between a tag name and its value, so
  // it depends on that column layout.
  const std::string dng_validate = run_output("exiftool -validate -warning -a '" + truth.dng_path.string() + "'");
  EXPECT_NE(dng_validate.find("Validate                        : OK"), std::string::npos) << dng_validate;
  const std::string jpeg_validate = run_output("exiftool -validate -warning -a '" + truth.jpeg_path.string() + "'");
  // The vendor APP9 segment is unknown to exiftool by design; nothing else may be reported.
  EXPECT_NE(jpeg_validate.find("1 Warning (minor)"), std::string::npos) << jpeg_validate;

  // The MPF preview is where the index says: exiftool extracts it and it decodes.
  const fs::path preview = dir / "preview.jpg";
  ASSERT_EQ(std::system(
                ("exiftool -b -PreviewImage '" + truth.jpeg_path.string() + "' > '" + preview.string() + "'").c_str()),
            0);
  const im::DecodedJpeg small = im::decode_jpeg_file(preview);
  EXPECT_EQ(small.rgb.width(), 114u);  // 228 / 2
  EXPECT_EQ(small.rgb.height(), 152u);
}

TEST(FixtureMetadata, UndefinedAndAbsentBaselineExposure) {
  const fs::path dir = scratch_dir("baseline");
  fg::FixturePlan pair_plan;
  pair_plan.raw_width = 64;
  pair_plan.raw_height = 48;
  // NaN stands for a tag that is present but undefined, written as the rational 0/0, which
  // exiftool shows as "undef". It is a different case from the missing tag tested below.
  pair_plan.baseline_exposure = std::numeric_limits<double>::quiet_NaN();
  const fg::FixtureTruth undefined = fg::write_fixture_pair(dir, "undefined", pair_plan);
  EXPECT_EQ(exiftool_json(undefined.dng_path, "-BaselineExposure").at("BaselineExposure"), "undef");
  // An undefined baseline adds nothing, so the expected offset is the plain exposure difference.
  EXPECT_DOUBLE_EQ(undefined.expected_midtone_offset_ev, pair_plan.exposure_difference_ev);

  // An empty optional leaves the tag out altogether. The same pair also goes without EXIF, which
  // is why the JPEG must have no Make.
  pair_plan.baseline_exposure.reset();
  pair_plan.write_exif = false;
  const fg::FixtureTruth absent = fg::write_fixture_pair(dir, "absent", pair_plan);
  EXPECT_FALSE(exiftool_json(absent.dng_path, "-BaselineExposure").contains("BaselineExposure"));
  EXPECT_FALSE(exiftool_json(absent.jpeg_path, "-Make").contains("Make"));
}

// The JPEG is the rendering's crop at the recorded offset, in every orientation combination: the
// exposure-scaled rendering matches it there far better than one pixel off, and the midtone ratio is
// the recorded exposure difference.
TEST(FixturePair, JpegLiesOnTheRenderingAtTheRecordedOffset) {
  struct Case {
    const char* name;
    fg::DngKind kind;
    int raw_orientation;
    int jpeg_orientation;
    fg::JpegTone tone;
    double ev;
  };
  // The rows cover equal orientations, a turned raw with an upright JPEG and the reverse, a
  // mirrored raw, and last raw 7 with JPEG 5, the two transposing orientations.
  const Case cases[] = {
      {"plain", fg::DngKind::bayer_rggb, 1, 1, fg::JpegTone::tone_mapped, -3.5},
      {"portrait_both_6", fg::DngKind::linear_raw, 6, 6, fg::JpegTone::clipped, -3.0},
      {"raw_6_jpeg_upright", fg::DngKind::bayer_rggb, 6, 1, fg::JpegTone::tone_mapped, -4.0},
      {"raw_mirrored", fg::DngKind::linear_raw, 2, 1, fg::JpegTone::tone_mapped, -3.5},
      {"jpeg_8_raw_upright", fg::DngKind::linear_raw, 1, 8, fg::JpegTone::clipped, -3.5},
      {"linear_below_threshold", fg::DngKind::linear_raw, 1, 1, fg::JpegTone::clipped, -4.0},
      {"both_7", fg::DngKind::bayer_rggb, 7, 5, fg::JpegTone::tone_mapped, -3.25},
  };
  const fs::path dir = scratch_dir("pair");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fg::FixturePlan pair_plan;
    pair_plan.raw_width = 240;
    pair_plan.raw_height = 180;
    // The four margins differ, so a mix-up of sides moves the crop and shows in the comparison.
    // None is 0, which leaves room to try the JPEG one pixel off in each direction.
    pair_plan.margins = {7, 3, 12, 9};
    pair_plan.dng_kind = k.kind;
    pair_plan.raw_orientation = k.raw_orientation;
    pair_plan.jpeg_orientation = k.jpeg_orientation;
    pair_plan.jpeg_tone = k.tone;
    pair_plan.exposure_difference_ev = k.ev;
    pair_plan.jpeg_quality = 95;
    // The peak mode hangs on the case's name, so renaming that row would silently drop it back to
    // the default peak.
    if (std::string(k.name) == "linear_below_threshold") pair_plan.raw_peak = fg::RawPeak::below_threshold;
    const fg::FixtureTruth truth = fg::write_fixture_pair(dir, k.name, pair_plan);

    const Rendering rendering = libraw_render(truth.dng_path);
    // The first turn brings the stored raw upright, the second takes it into the JPEG's stored
    // frame. For raw 1 and JPEG 8 the first is a plain copy and the second turns by 6, the inverse
    // of 8.
    const im::RasterF32 aligned = turned(turned(rendering.rgb, k.raw_orientation), inverse(k.jpeg_orientation));
    ASSERT_EQ(static_cast<int>(aligned.width()), truth.aligned_width);
    ASSERT_EQ(static_cast<int>(aligned.height()), truth.aligned_height);
    const im::RasterF32 jpeg = jpeg_linear(truth.jpeg_path);
    ASSERT_EQ(static_cast<int>(jpeg.width()), truth.jpeg_width);
    ASSERT_EQ(static_cast<int>(jpeg.height()), truth.jpeg_height);

    const int x = truth.aligned_crop_left;
    const int y = truth.aligned_crop_top;
    const double ev = truth.exposure_difference_ev;
    // 0.03 stops is a brightness difference of about 2 %.
    EXPECT_NEAR(median_log_ratio(aligned, jpeg, x, y), ev, 0.03);
    const double at_truth = mean_log_error(aligned, jpeg, x, y, ev);
    EXPECT_LT(at_truth, 0.08);
    // A small error at the recorded offset proves little by itself, as a smooth picture would
    // match nearly as well beside it. The error therefore has to more than double one pixel away
    // in each direction that fits.
    for (const auto& [dx, dy] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}}) {
      // This has to come before mean_log_error, which would turn a negative offset into a huge
      // index and read past the rendering's edge for one too large.
      if (x + dx < 0 || y + dy < 0 || x + dx + truth.jpeg_width > truth.aligned_width ||
          y + dy + truth.jpeg_height > truth.aligned_height) {
        continue;
      }
      EXPECT_GT(mean_log_error(aligned, jpeg, x + dx, y + dy, ev), 2 * at_truth) << dx << "," << dy;
    }
  }
}

TEST(FixturePair, JpegContentAndEncoding) {
  const fs::path dir = scratch_dir("content");
  fg::FixturePlan pair_plan;
  pair_plan.raw_width = 96;
  pair_plan.raw_height = 64;
  pair_plan.subsampling = im::ChromaSubsampling::s422;
  const fg::FixtureTruth textured = fg::write_fixture_pair(dir, "textured", pair_plan);
  const std::vector<std::uint8_t> bytes = read_bytes(textured.jpeg_path);
  const im::JpegHeaderInfo header = im::read_jpeg_header(bytes);
  // 4:2:2 halves the chroma horizontally only, so luma is sampled twice as densely across and
  // equally densely down.
  EXPECT_EQ(header.h_sampling, 2);
  EXPECT_EQ(header.v_sampling, 1);

  pair_plan.jpeg_content = fg::JpegContent::black;
  const im::DecodedJpeg black = im::decode_jpeg_file(fg::write_fixture_pair(dir, "black", pair_plan).jpeg_path);
  EXPECT_EQ(*std::max_element(black.rgb.data().begin(), black.rgb.data().end()), 0);

  pair_plan.jpeg_content = fg::JpegContent::flat;
  const im::DecodedJpeg flat = im::decode_jpeg_file(fg::write_fixture_pair(dir, "flat", pair_plan).jpeg_path);
  const auto [lo, hi] = std::minmax_element(flat.rgb.data().begin(), flat.rgb.data().end());
  // A spread of one step is allowed for rounding in the JPEG. The lower limit that follows keeps a
  // black picture from passing as flat.
  EXPECT_LE(*hi - *lo, 1);
  EXPECT_GT(*lo, 50);
}

// Benchmarks and tests compare runs: the same pair_plan gives the same bytes, another seed another scene.
TEST(FixturePair, DeterministicPerSeed) {
  const fs::path dir = scratch_dir("determinism");
  fg::FixturePlan pair_plan;
  pair_plan.raw_width = 300;  // tall enough that rendering runs on two threads
  pair_plan.raw_height = 200;
  pair_plan.mpf_preview = true;
  // The stem stays the same and only the directory differs, so a file name stored inside the files
  // could not cause a difference. The subdirectories are not made here; the write has to create
  // them.
  const fg::FixtureTruth a = fg::write_fixture_pair(dir / "a", "x", pair_plan);
  const fg::FixtureTruth b = fg::write_fixture_pair(dir / "b", "x", pair_plan);
  EXPECT_EQ(read_bytes(a.dng_path), read_bytes(b.dng_path));
  EXPECT_EQ(read_bytes(a.jpeg_path), read_bytes(b.jpeg_path));
  // Only the seed changes, so a difference in the JPEG's bytes can come from nothing else in the
  // plan.
  pair_plan.scene.seed = 2;
  const fg::FixtureTruth c = fg::write_fixture_pair(dir / "c", "x", pair_plan);
  EXPECT_NE(read_bytes(a.jpeg_path), read_bytes(c.jpeg_path));
}

TEST(FixtureTruthRecord, JsonCarriesTheTruth) {
  const fs::path dir = scratch_dir("truth");
  fg::FixturePlan pair_plan;
  pair_plan.raw_width = 64;
  pair_plan.raw_height = 48;
  pair_plan.default_crop = fg::CropTagMode::size_off_by_one;
  pair_plan.baseline_exposure = 0.5;
  pair_plan.baseline_exposure_offset = 0.25;
  pair_plan.dng_extension = ".DNG";
  pair_plan.jpeg_extension = ".JPG";
  const fg::FixtureTruth truth = fg::write_fixture_pair(dir, "IMG_7", pair_plan);
  EXPECT_EQ(truth.dng_path.filename(), "IMG_7.DNG");
  EXPECT_EQ(truth.jpeg_path.filename(), "IMG_7.JPG");
  // The values are read back from the file on disk, not from the returned struct, so the
  // serialisation is tested too.
  std::ifstream in(truth.truth_path);
  const auto j = nlohmann::json::parse(in);
  EXPECT_EQ(j.at("aligned_crop_left"), 6);
  EXPECT_EQ(j.at("aligned_crop_top"), 4);
  EXPECT_EQ(j.at("jpeg_width"), 48);
  // The tag is deliberately one short in width: the true crop is 64 - 6 - 10 = 48 by 48 - 4 - 8 =
  // 36, and the record must keep the real JPEG width of 48 beside the written 47.
  EXPECT_EQ(j.at("default_crop_size"), (nlohmann::json{47, 36}));
  // Both baseline tags count: 0.5 + 0.25 = 0.75 on top of the default difference of -3.5.
  EXPECT_DOUBLE_EQ(j.at("expected_midtone_offset_ev").get<double>(), -3.5 + 0.75);
  EXPECT_TRUE(j.at("active_area").is_null());
}

TEST(FixtureCli, PairAndDemoShoot) {
  const std::string exe = std::string(GLINTROVE_BINARY_DIR) + "/tools/fixturegen/fixturegen";
  const fs::path dir = scratch_dir("cli");
  // Each line is a wrong call: no command, missing or incomplete options, a bad value, an unknown
  // option or command. The last one parses well but asks for margins larger than the image, and
  // must end in the same way.
  for (const char* args :
       {"", "pair", "pair --out x", "pair --out x --stem s --width abc", "pair --out x --stem s --raw-orientation",
        "pair --out x --stem s --tone soft", "pair --out x --stem s --bogus", "demo-shoot", "frobnicate --out x",
        "pair --out x --stem s --margin 500"}) {
    SCOPED_TRACE(args);
    // Running inside the scratch directory keeps the relative "--out x" and the two captured
    // streams out of the working directory.
    const std::string command = "cd '" + dir.string() + "' && '" + exe + "' " + args + " >stdout.txt 2>stderr.txt";
    const int status = std::system(command.c_str());
    // system() returns a wait status, not the exit code. WEXITSTATUS has a meaning only after a
    // normal exit, so that is asserted first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::ifstream err(dir / "stderr.txt");
    const std::string text{std::istreambuf_iterator<char>(err), {}};
    EXPECT_NE(text.find("usage:"), std::string::npos);
    EXPECT_NE(text.find("fixturegen: error: "), std::string::npos);
  }

  // Standard output is redirected to a file because the command prints the truth record there as
  // JSON, and the file must hold nothing else to parse.
  const std::string pair = "'" + exe + "' pair --out '" + (dir / "p").string() +
                           "' --stem DSC_1 --width 80 --height 60 --margin 2 --raw-orientation 6 --ev -3 "
                           "--linear-raw --dng-ext .DNG --jpeg-ext .JPG > '" +
                           (dir / "truth.json").string() + "'";
  ASSERT_EQ(std::system(pair.c_str()), 0);
  std::ifstream in(dir / "truth.json");
  const auto truth = nlohmann::json::parse(in);
  EXPECT_EQ(truth.at("raw_orientation"), 6);
  // The upright picture is 80 x 60. Orientation 6 stores it turned by a quarter, so the raw width
  // is 60.
  EXPECT_EQ(truth.at("raw_width"), 60);
  EXPECT_TRUE(fs::exists(dir / "p" / "DSC_1.DNG"));
  EXPECT_TRUE(fs::exists(dir / "p" / "DSC_1.JPG"));

  ASSERT_EQ(std::system(("'" + exe + "' demo-shoot --out '" + (dir / "demo").string() + "' >/dev/null").c_str()), 0);
  std::vector<std::string> raws, jpegs;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "demo")) {
    // The comparison is case-sensitive, so the demo shoot's files must carry upper-case extensions
    // to be counted.
    const std::string ext = entry.path().extension().string();
    if (ext == ".DNG") raws.push_back(entry.path().stem().string());
    if (ext == ".JPG") jpegs.push_back(entry.path().stem().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(raws.begin(), raws.end());
  std::sort(jpegs.begin(), jpegs.end());
  // Comparing whole lists also catches surplus or repeated files in any subdirectory. Four stems
  // form pairs, while IMG_0005 exists only as a raw and IMG_0006 only as a JPEG.
  EXPECT_EQ(raws, (std::vector<std::string>{"IMG_0001", "IMG_0002", "IMG_0003", "IMG_0004", "IMG_0005"}));
  EXPECT_EQ(jpegs, (std::vector<std::string>{"IMG_0001", "IMG_0002", "IMG_0003", "IMG_0004", "IMG_0006"}));
}
