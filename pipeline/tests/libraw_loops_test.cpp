// The pipeline's own versions of LibRaw's per-pixel loops and of its PPG demosaic, each against LibRaw's own
// code on the same image: they must give the same samples.

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "glintrove/imaging/row_bands.h"
#include "ppg_interpolation.h"
#include "raw_pixel_loops.h"

namespace glintrove::pipeline::detail {
namespace {

// Both feed the factor and matrix tables below. A zero sample times INF is NaN, so these entries
// also test how a result that is not a number becomes a 16-bit sample.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// LibRaw's own loops, run on a given image: the reference the pipeline's loops must match sample for sample.
class LibRawLoops : public LibRaw {
 public:
  // LibRaw's PPG demosaic of a Bayer image; with `own`, its border interpolation and then the pipeline's.
  void ppg(std::vector<std::uint16_t>& samples, int height, int width, unsigned filters, bool own) {
    // No raw file is opened, so the fields the demosaic reads are set by hand. Height and width
    // must fit 16 bits, or the casts cut them.
    imgdata.sizes.height = imgdata.sizes.iheight = static_cast<ushort>(height);
    imgdata.sizes.width = imgdata.sizes.iwidth = static_cast<ushort>(width);
    imgdata.idata.filters = filters;
    imgdata.idata.colors = 3;
    // The vector is used in place as pixels of four samples, so it must hold height * width * 4 of
    // them, and the result replaces the input.
    imgdata.image = reinterpret_cast<ushort(*)[4]>(samples.data());
    if (own) {
      // LibRaw's ppg_interpolate starts with this same border step. Here it has to be called
      // separately, and first, because the pipeline's function covers the interior only.
      border_interpolate(3);
      ppg_interpolate_interior(imgdata.image, static_cast<std::size_t>(height), static_cast<std::size_t>(width),
                               filters);
    } else {
      ppg_interpolate();
    }
    // The vector owns the memory. LibRaw releases imgdata.image when the object is destroyed, so a
    // pointer left here would be freed a second time.
    imgdata.image = nullptr;
  }

  // `scale` is taken by value because LibRaw's loop wants a pointer to non-const floats.
  void scale(std::vector<std::uint16_t>& samples, int rows, int width, const std::array<std::uint32_t, 4>& black,
             std::array<float, 4> scale) {
    imgdata.sizes.iheight = static_cast<ushort>(rows);
    imgdata.sizes.iwidth = static_cast<ushort>(width);
    for (std::size_t c = 0; c < 4; ++c) imgdata.color.cblack[c] = black[c];
    // These two entries are the size of a repeating black pattern. Zero turns it off, leaving just
    // the four per-channel levels.
    imgdata.color.cblack[4] = imgdata.color.cblack[5] = 0;
    imgdata.image = reinterpret_cast<ushort(*)[4]>(samples.data());
    LibRaw::scale_colors_loop(scale.data());
    imgdata.image = nullptr;
  }

  void convert(std::vector<std::uint16_t>& samples, int rows, int width, float (&out_cam)[3][4]) {
    imgdata.sizes.height = static_cast<ushort>(rows);
    imgdata.sizes.width = static_cast<ushort>(width);
    imgdata.idata.colors = 3;
    libraw_internal_data.internal_output_params.raw_color = 0;
    // The conversion loop counts its output while converting and needs room for four channels,
    // even though the test ignores the counts.
    std::vector<int> histogram(static_cast<std::size_t>(LIBRAW_HISTOGRAM_SIZE) * 4);
    libraw_internal_data.output_data.histogram = reinterpret_cast<int(*)[LIBRAW_HISTOGRAM_SIZE]>(histogram.data());
    imgdata.image = reinterpret_cast<ushort(*)[4]>(samples.data());
    LibRaw::convert_to_rgb_loop(out_cam);
    imgdata.image = nullptr;
    // The histogram vector ends with this method, so the object must not keep a pointer into it.
    libraw_internal_data.output_data.histogram = nullptr;
  }
};

constexpr int ROWS = 37;
// An odd width leaves a remainder for any loop that takes a power of two pixels at a time: 211 =
// 26 * 8 + 3. Likewise, 37 rows do not divide evenly among three threads.
constexpr int WIDTH = 211;

// Samples over the whole 16-bit range, with zeros and the extremes well represented.
std::vector<std::uint16_t> test_samples(unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint16_t> samples(std::size_t{ROWS} * WIDTH * 4);
  for (auto& s : samples) {
    // One sample in eight is 0, one in eight is 65535, one in eight is below 1024, and the other
    // five are drawn from the full range.
    const unsigned pick = random() % 8;
    s = pick == 0   ? 0
        : pick == 1 ? 65535
        : pick == 2 ? static_cast<std::uint16_t>(random() % 1024)
                    : static_cast<std::uint16_t>(random());
  }
  return samples;
}

// A view, not a copy: what the pipeline's loop writes lands in the vector that is compared
// afterwards.
RawPixel* pixels_of(std::vector<std::uint16_t>& samples) { return reinterpret_cast<RawPixel*>(samples.data()); }

// A Bayer image as LibRaw's demosaic receives it: each pixel's own colour set, the others 0. Random
// samples, with flat patches, patches of a few levels only (where PPG's gradients tie between unequal
// guesses) and hard edges.
std::vector<std::uint16_t> bayer_image(int height, int width, unsigned filters, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint16_t> samples(static_cast<std::size_t>(height) * width * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Flat blocks are 9 x 7 pixels. At x = 20, y = 10 the sum is 2 + 1 = 3, so that pixel is
      // flat. Flat wins where the kinds overlap, then few_levels, then bright.
      const bool flat = (x / 9 + y / 7) % 3 == 0;
      const bool few_levels = (x / 11 + y / 5) % 4 == 1;
      // Stripes five pixels wide that shift two pixels left on each row, so their edges cross both
      // rows and columns.
      const bool bright = (x + 2 * y) % 23 < 5;
      // Bright values end at 60000 + 5535 = 65535, so the cast never wraps them.
      const auto value = static_cast<std::uint16_t>(flat         ? 1000
                                                    : few_levels ? 1000 + random() % 4
                                                    : bright     ? 60000 + random() % 5536
                                                                 : random());
      const auto colour = filter_colour(filters, static_cast<std::size_t>(y), static_cast<std::size_t>(x));
      samples[(static_cast<std::size_t>(y) * width + x) * 4 + colour] = value;
    }
  }
  return samples;
}

TEST(PpgInterpolation, GivesLibRawsSamples) {
  const struct {
    unsigned filters;
    int height, width;
  } cases[] = {
      {0x94949494, 61, 211}, {0x16161616, 40, 97},  {0x61616161, 77, 64},
      {0x49494949, 12, 12},  {0x94949494, 130, 31},  // more rows than one band
  };
  for (const auto& c : cases) {
    for (const std::size_t threads : {1, 3}) {
      SCOPED_TRACE(std::to_string(c.filters) + " " + std::to_string(c.height) + "x" + std::to_string(c.width) + ", " +
                   std::to_string(threads) + " threads");
      ASSERT_TRUE(ppg_interpolation_applies(c.filters, c.height, c.width));
      // The override needs a name to live until the end of the iteration; a temporary would be
      // gone before the calls below.
      const imaging::RowBandThreadsOverride override_threads(threads);
      std::vector<std::uint16_t> expected = bayer_image(c.height, c.width, c.filters, 3);
      // Copied before either run, since both demosaics overwrite their input.
      std::vector<std::uint16_t> actual = expected;
      LibRawLoops().ppg(expected, c.height, c.width, c.filters, false);
      LibRawLoops().ppg(actual, c.height, c.width, c.filters, true);
      ASSERT_EQ(actual, expected);
    }
  }
}

TEST(PpgInterpolation, ServesStandardBayerPatternsOnly) {
  // Each value packs sixteen two-bit colours. 0xb4 differs from 0x94 in one of them, 3 instead of
  // 1.
  const struct {
    unsigned filters;
    bool standard;
  } cases[] = {
      {0x94949494, true},  {0x16161616, true},  {0x61616161, true},
      {0x49494949, true},  {0xb4b4b4b4, false},  // a second green (3) not yet folded into green
      {1, false},                                // the Leaf 16 x 16 pattern
      {0x55555555, false},                       // green everywhere
      {0x94949449, false},                       // rows 6 and 7 swapped: two red rows meet
      {0x94949416, false},                       // the last rows' green columns do not alternate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filters);
    EXPECT_EQ(standard_bayer_pattern(c.filters), c.standard);
  }
  // The pattern is standard but 11 rows are too few; the 12 x 12 image above is accepted.
  EXPECT_FALSE(ppg_interpolation_applies(0x94949494, 11, 400));
}

TEST(RawPixelLoops, ScalingGivesLibRawsSamples) {
  // With black 512, a zero sample becomes -512 * 4.34, about -2222. 65535 * 1e9 is far beyond
  // int's 2147483647. Subtracting 4000000000 modulo 2^32 adds 294967296.
  const struct {
    std::string name;
    std::array<std::uint32_t, 4> black;
    std::array<float, 4> scale;
  } cases[] = {
      {"no black level", {0, 0, 0, 0}, {2.1875F, 1.0F, 1.6328125F, 1.0F}},
      {"black level, samples below it", {512, 600, 700, 512}, {4.34F, 4.01F, 5.9F, 4.01F}},
      {"tiny white: products beyond int's range", {0, 16, 0, 0}, {65535.0F, 40000.0F, 1e9F, 3e4F}},
      {"odd factors", {1, 0, 0, 3}, {-2.0F, NaN, INF, 0.0F}},
      {"black level that wraps", {4000000000U, 65535, 70000, 0}, {1.0F, 0.5F, 1e-3F, 1.0F}},
  };
  for (const auto& c : cases) {
    for (const std::size_t threads : {1, 3}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " threads");
      const imaging::RowBandThreadsOverride override_threads(threads);
      std::vector<std::uint16_t> expected = test_samples(7);
      std::vector<std::uint16_t> actual = expected;
      LibRawLoops().scale(expected, ROWS, WIDTH, c.black, c.scale);
      scale_raw_pixels(pixels_of(actual), ROWS, WIDTH, c.black, c.scale);
      ASSERT_EQ(actual, expected);
    }
  }
}

TEST(RawPixelLoops, ConversionGivesLibRawsSamples) {
  // The order of additions matters in the last case: for samples of 1, (1e8 - 1e8) + 0.5 is 0.5,
  // but 1e8 + (-1e8 + 0.5) is 0 in float.
  const struct {
    std::string name;
    float out_cam[3][4];
  } cases[] = {
      {"camera to sRGB", {{1.72F, -0.61F, -0.11F, 0}, {-0.17F, 1.55F, -0.38F, 0}, {0.03F, -0.49F, 1.46F, 0}}},
      {"identity", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}},
      {"products beyond int's range", {{4e4F, 1, 1, 0}, {-4e4F, 0, 0, 0}, {1e30F, -1e30F, 1, 0}}},
      {"odd entries", {{NaN, 1, 0, 0}, {INF, 0, 0, 0}, {-INF, INF, 0, 0}}},
      {"sums rounded in order", {{0.3333333F, 0.6666667F, 1e-7F, 0}, {1e8F, -1e8F, 0.5F, 0}, {0.1F, 0.2F, 0.7F, 0}}},
  };
  for (const auto& c : cases) {
    for (const std::size_t threads : {1, 3}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " threads");
      const imaging::RowBandThreadsOverride override_threads(threads);
      std::vector<std::uint16_t> expected = test_samples(11);
      std::vector<std::uint16_t> actual = expected;
      float out_cam[3][4];
      // LibRaw takes a non-const matrix and the table is const, so it gets a copy.
      std::memcpy(out_cam, c.out_cam, sizeof out_cam);
      LibRawLoops().convert(expected, ROWS, WIDTH, out_cam);
      convert_raw_pixels_to_rgb(pixels_of(actual), ROWS, WIDTH, c.out_cam);
      // All four samples of each pixel are compared, so a stray write to the fourth would show.
      ASSERT_EQ(actual, expected);
    }
  }
}

}  // namespace
}  // namespace glintrove::pipeline::detail
