/*
 * Checks that the pipeline's scaling and colour conversion loops give exactly the 16-bit samples
 * of LibRaw's own loops, with no tolerance. Each case runs both on copies of one pseudo-random
 * image, because the loops work in place, and repeats with 1 and 3 threads so that splitting the
 * rows cannot change a result. The reference side is a LibRaw subclass that fills in member state
 * and borrows the caller's buffer for one call.
 */
#include "raw_pixel_loops.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "glintrove/imaging/row_bands.h"

namespace glintrove::pipeline::detail {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// LibRaw's own loops, run on a given image: the reference the pipeline's loops must match sample for sample.
class LibRawLoops : public LibRaw {
 public:
  void scale(std::vector<std::uint16_t>& samples, int rows, int width, const std::array<std::uint32_t, 4>& black,
             std::array<float, 4> scale) {
    imgdata.sizes.iheight = static_cast<ushort>(rows);
    imgdata.sizes.iwidth = static_cast<ushort>(width);
    for (std::size_t c = 0; c < 4; ++c) imgdata.color.cblack[c] = black[c];
    imgdata.color.cblack[4] = imgdata.color.cblack[5] = 0;
    imgdata.image = reinterpret_cast<ushort(*)[4]>(samples.data());
    LibRaw::scale_colors_loop(scale.data());
    // The pixels belong to the caller's vector, so the pointer is cleared before LibRaw's
    // destructor could free it.
    imgdata.image = nullptr;
  }

  void convert(std::vector<std::uint16_t>& samples, int rows, int width, float (&out_cam)[3][4]) {
    imgdata.sizes.height = static_cast<ushort>(rows);
    imgdata.sizes.width = static_cast<ushort>(width);
    imgdata.idata.colors = 3;
    libraw_internal_data.internal_output_params.raw_color = 0;
    // LibRaw's loop counts its output samples here, one table per channel, so it needs a real
    // buffer although the counts are thrown away.
    std::vector<int> histogram(static_cast<std::size_t>(LIBRAW_HISTOGRAM_SIZE) * 4);
    libraw_internal_data.output_data.histogram = reinterpret_cast<int(*)[LIBRAW_HISTOGRAM_SIZE]>(histogram.data());
    imgdata.image = reinterpret_cast<ushort(*)[4]>(samples.data());
    LibRaw::convert_to_rgb_loop(out_cam);
    imgdata.image = nullptr;
    libraw_internal_data.output_data.histogram = nullptr;
  }
};

// 37 rows do not divide evenly by 3 threads, and a loop taking 8 pixels at a time has 3 left over
// in a row of 211.
constexpr int ROWS = 37;
constexpr int WIDTH = 211;

// Samples over the whole 16-bit range, with zeros and the extremes well represented.
std::vector<std::uint16_t> test_samples(unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint16_t> samples(std::size_t{ROWS} * WIDTH * 4);
  for (auto& s : samples) {
    // On average one sample in eight is forced to 0, one to 65535 and one below 1024, around the
    // black levels of 512 to 700 used below.
    const unsigned pick = random() % 8;
    s = pick == 0   ? 0
        : pick == 1 ? 65535
        : pick == 2 ? static_cast<std::uint16_t>(random() % 1024)
                    : static_cast<std::uint16_t>(random());
  }
  return samples;
}

RawPixel* pixels_of(std::vector<std::uint16_t>& samples) { return reinterpret_cast<RawPixel*>(samples.data()); }

// The extreme cases pin down the conversion to integers: a sample of 65535 times 65535.0 is about
// 4.29e9, twice the largest int, and a black level of 4000000000 does not fit a signed 32-bit int.
TEST(RawPixelLoops, ScalingGivesLibRawsSamples) {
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
      // The LibRaw wrapper takes a mutable matrix, while the case table is const.
      std::memcpy(out_cam, c.out_cam, sizeof out_cam);
      LibRawLoops().convert(expected, ROWS, WIDTH, out_cam);
      convert_raw_pixels_to_rgb(pixels_of(actual), ROWS, WIDTH, c.out_cam);
      ASSERT_EQ(actual, expected);
    }
  }
}

}  // namespace
}  // namespace glintrove::pipeline::detail
