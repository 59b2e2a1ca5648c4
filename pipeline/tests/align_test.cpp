#include "glintrove/pipeline/align.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "align_internal.h"
#include "glintrove/fixturegen/fixture.h"
#include "glintrove/imaging/orientation.h"
#include "glintrove/imaging/row_bands.h"
#include "glintrove/imaging/srgb.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/testing/failure_text.h"
#include "glintrove/testing/temp_dir.h"

namespace glintrove::pipeline {
namespace {

using imaging::RasterF32;
using imaging::RasterU16;
namespace fs = std::filesystem;

// The score of a window that has nothing to correlate. It lies below every finite score, so a
// strict greater-than never picks it over a textured window.
constexpr double MINUS_INF = -std::numeric_limits<double>::infinity();

// Smooth value noise at two scales plus sharp-edged rectangles: texture that correlates over a few pixels,
// as photographs do, so that a sampled search can find it.
RasterF32 textured_scene(int width, int height, std::uint32_t seed) {
  // One generator feeds the coarse grid, the fine grid and the rectangles in turn. Adding or
  // reordering a draw changes every later one, and with it the scene that a seed stands for.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0F, 1.0F);
  auto noise_grid = [&](int cell) {
    // Interpolation reads the grid point after the pixel's own cell, hence two extra points. With
    // width 240 and cell 23 the last pixel, 239, lies in cell 10 and reads point 11, the last of
    // 240 / 23 + 2 = 12.
    const int gw = width / cell + 2;
    const int gh = height / cell + 2;
    std::vector<float> g(static_cast<std::size_t>(gw * gh));
    for (float& v : g) v = unit(rng);
    return std::pair{g, gw};
  };
  const auto [coarse, coarse_w] = noise_grid(23);
  const auto [fine, fine_w] = noise_grid(6);
  auto sample = [](const std::vector<float>& g, int gw, int cell, int x, int y) {
    const int gx = x / cell;
    const int gy = y / cell;
    // The fraction of the way to the next grid point: x = 30 with cell 23 lies in cell 1 at 7/23,
    // so the two neighbours weigh 16/23 and 7/23.
    const float fx = static_cast<float>(x % cell) / static_cast<float>(cell);
    const float fy = static_cast<float>(y % cell) / static_cast<float>(cell);
    auto at = [&](int i, int j) { return g[static_cast<std::size_t>(j) * gw + i]; };
    return (at(gx, gy) * (1 - fx) + at(gx + 1, gy) * fx) * (1 - fy) +
           (at(gx, gy + 1) * (1 - fx) + at(gx + 1, gy + 1) * fx) * fy;
  };
  RasterF32 out(static_cast<std::size_t>(height), static_cast<std::size_t>(width), 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Both samples lie between 0 and 1, so v runs from 0.05 to 0.85 at most and needs no
      // clamping.
      const float v = 0.05F + 0.5F * sample(coarse, coarse_w, 23, x, y) + 0.3F * sample(fine, fine_w, 6, x, y);
      for (std::size_t c = 0; c < 3; ++c) {
        // The channels get 0.8, 0.9 and 1.0 of v, which gives the noise a slight tint; the
        // rectangles drawn later are neutral grey.
        out.at(static_cast<std::size_t>(y), static_cast<std::size_t>(x), c) = v * (0.8F + 0.1F * static_cast<float>(c));
      }
    }
  }
  std::uniform_int_distribution<int> px(0, width - 1);
  std::uniform_int_distribution<int> py(0, height - 1);
  for (int k = 0; k < 40; ++k) {
    const int x0 = px(rng);
    const int y0 = py(rng);
    // Sides are 5 to 44 pixels before the scene's border cuts them. The start is a valid pixel, so
    // even a rectangle starting in the last column keeps one column.
    const int x1 = std::min(width, x0 + 5 + px(rng) % 40);
    const int y1 = std::min(height, y0 + 5 + py(rng) % 40);
    const float v = unit(rng) * 0.9F;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        for (std::size_t c = 0; c < 3; ++c) out.at(static_cast<std::size_t>(y), static_cast<std::size_t>(x), c) = v;
      }
    }
  }
  return out;
}

RasterU16 to_rgb16(const RasterF32& linear, float gain) {
  RasterU16 out(linear.height(), linear.width(), linear.channels());
  const auto src = linear.data();
  const auto dst = out.data();
  for (std::size_t i = 0; i < src.size(); ++i) {
    // Clamping comes before the scaling, so a gain that pushes a sample past 1 saturates at 65535
    // instead of wrapping in 16 bits. A sample of 0.5 at gain 0.5 becomes 0.25 * 65535 = 16383.75,
    // stored as 16384.
    dst[i] = static_cast<std::uint16_t>(std::lround(std::clamp(src[i] * gain, 0.0F, 1.0F) * 65535.0F));
  }
  return out;
}

// The camera JPEG's view of the scene: a crop, with its own tone curve.
RasterF32 jpeg_view(const RasterF32& scene, int left, int top, int width, int height) {
  RasterF32 out = crop_raster(scene, left, top, width, height);
  // The curve is not linear and clips highlights: 0.5 becomes 0.7 and then about 0.75, while
  // anything above about 0.714 becomes 1. The view therefore differs from the rendering in more
  // than gain, and matching has to rest on where the edges are, not on equal values.
  for (float& v : out.data()) v = std::pow(std::min(v * 1.4F, 1.0F), 0.8F);
  return out;
}

// A raster whose every sample names its own position, for checking pixel mappings.
RasterU16 numbered(std::size_t height, std::size_t width) {
  RasterU16 out(height, width, 3);
  for (std::size_t r = 0; r < height; ++r) {
    for (std::size_t c = 0; c < width; ++c) {
      // The numbers are unique while height * width * 3 fits in 16 bits. The largest raster
      // numbered here, 64 by 44, needs 8448 of them.
      for (std::size_t k = 0; k < 3; ++k) out.at(r, c, k) = static_cast<std::uint16_t>((r * width + c) * 3 + k);
    }
  }
  return out;
}

// The sides are compared as well as the samples, since a 3x5 and a 5x3 raster can hold the same
// sequence of samples. The channel count is checked only through the number of samples.
bool same_samples(const RasterU16& a, const RasterU16& b) {
  return a.height() == b.height() && a.width() == b.width() && std::ranges::equal(a.data(), b.data());
}

TEST(Orientation, FollowsTheExifPixelMapping) {
  // The sides differ, so a mapping that mixes up height and width gives a wrong size or a wrong
  // pixel.
  const std::size_t h = 3;
  const std::size_t w = 5;
  const RasterU16 in = numbered(h, w);
  struct Case {
    int orientation;
    bool swaps;
    // Maps an output pixel back to the input pixel it is taken from. The h and w passed in are the
    // input's sides, also for the orientations whose output has them swapped.
    std::pair<std::size_t, std::size_t> (*source)(std::size_t r, std::size_t c, std::size_t h, std::size_t w);
  };
  const Case cases[] = {
      {1, false,
       [](std::size_t r, std::size_t c, std::size_t, std::size_t) {
         return std::pair{r, c};
       }},
      {2, false,
       [](std::size_t r, std::size_t c, std::size_t, std::size_t w_) {
         return std::pair{r, w_ - 1 - c};
       }},
      {3, false,
       [](std::size_t r, std::size_t c, std::size_t h_, std::size_t w_) {
         return std::pair{h_ - 1 - r, w_ - 1 - c};
       }},
      {4, false,
       [](std::size_t r, std::size_t c, std::size_t h_, std::size_t) {
         return std::pair{h_ - 1 - r, c};
       }},
      {5, true,
       [](std::size_t r, std::size_t c, std::size_t, std::size_t) {
         return std::pair{c, r};
       }},
      {6, true,
       [](std::size_t r, std::size_t c, std::size_t h_, std::size_t) {
         // A clockwise quarter turn: output pixel (0, 0) of the 3-row input comes from row 3 - 1 -
         // 0 = 2, column 0, the bottom left corner.
         return std::pair{h_ - 1 - c, r};
       }},
      {7, true,
       [](std::size_t r, std::size_t c, std::size_t h_, std::size_t w_) {
         return std::pair{h_ - 1 - c, w_ - 1 - r};
       }},
      {8, true,
       [](std::size_t r, std::size_t c, std::size_t, std::size_t w_) {
         // The opposite quarter turn: output pixel (0, 0) of the 5-column input comes from row 0,
         // column 5 - 1 - 0 = 4, the top right corner.
         return std::pair{c, w_ - 1 - r};
       }},
      {0, false,
       [](std::size_t r, std::size_t c, std::size_t, std::size_t) {
         // Tags outside 1 to 8, tried here as 0 and 9, are expected to leave the raster as it is
         // rather than fail.
         return std::pair{r, c};
       }},
      {9, false,
       [](std::size_t r, std::size_t c, std::size_t, std::size_t) {
         return std::pair{r, c};
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.orientation);
    // The input is cloned because the comparisons below still read it.
    const RasterU16 out = apply_orientation_to_rgb_linear(in.clone(), tc.orientation);
    ASSERT_EQ(out.height(), tc.swaps ? w : h);
    ASSERT_EQ(out.width(), tc.swaps ? h : w);
    for (std::size_t r = 0; r < out.height(); ++r) {
      for (std::size_t c = 0; c < out.width(); ++c) {
        const auto [sr, sc] = tc.source(r, c, h, w);
        for (std::size_t k = 0; k < 3; ++k) ASSERT_EQ(out.at(r, c, k), in.at(sr, sc, k)) << r << "," << c;
      }
    }
    // The image library's transform (used for display elsewhere) agrees sample for sample.
    EXPECT_TRUE(same_samples(out, imaging::apply_exif_orientation(in, tc.orientation)));
    // The inverse orientation brings every raster back.
    const RasterU16 back = apply_orientation_to_rgb_linear(out.clone(), inverse_orientation_value(tc.orientation));
    EXPECT_TRUE(same_samples(back, in));
  }
}

TEST(Orientation, QuarterTurnOfALargeFloatRasterKeepsEverySample) {
  // Larger than one tile in both directions, odd sizes.
  RasterF32 in(131, 70, 3);
  // Every sample holds its own index. There are 131 * 70 * 3 = 27510 of them, few enough for a
  // float to hold each exactly, so the comparison after the round trip can demand equality.
  for (std::size_t i = 0; i < in.data().size(); ++i) in.data()[i] = static_cast<float>(i);
  const RasterF32 turned = apply_orientation_to_rgb_linear(in.clone(), 6);
  const RasterF32 back = apply_orientation_to_rgb_linear(turned.clone(), 8);
  ASSERT_EQ(back.height(), 131U);
  EXPECT_TRUE(std::ranges::equal(back.data(), in.data()));
  // The round trip alone would also pass if 6 and 8 were exchanged. This line fixes the direction:
  // a clockwise turn brings the bottom left pixel, row 130, to the top left.
  EXPECT_EQ(turned.at(0, 0, 1), in.at(130, 0, 1));
}

TEST(Orientation, InverseValues) {
  // Only the quarter turns 6 and 8 undo each other. The mirrors, the half turn and the two
  // diagonal flips are their own inverse, and values outside 1 to 8 count as upright.
  const int expected[] = {1, 1, 2, 3, 4, 5, 8, 7, 6, 1};  // for 0..9
  for (int o = 0; o <= 9; ++o) EXPECT_EQ(inverse_orientation_value(o), expected[o]) << o;
  EXPECT_EQ(inverse_orientation_value(-3), 1);
}

// The crop tags turned with the raster must still frame the same pixels.
TEST(Orientation, TurnedCropTagsFrameTheSamePixels) {
  const int w = 23;
  const int h = 17;
  const int left = 3;
  const int top = 5;
  const int cw = 11;
  const int ch = 7;
  RasterU16 marked(h, w, 3);
  for (int y = top; y < top + ch; ++y) {
    // The scan below takes any non-zero sample of channel 0 for the crop, so it relies on a new
    // raster starting out as zeros.
    for (int x = left; x < left + cw; ++x) marked.at(static_cast<std::size_t>(y), static_cast<std::size_t>(x), 0) = 1;
  }
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    ExposureMetadata m;
    m.orientation = o;
    m.default_crop_origin = {left, top};
    m.default_crop_size = {cw, ch};
    // The active area is stored as top, left, bottom, right with the far edges exclusive, whereas
    // the crop pairs hold left, top and width, height. All three describe the same rectangle here.
    m.active_area = {top, left, top + ch, left + cw};
    m.raw_image_crop_top_left = {left, top};
    m.raw_image_cropped_size = {cw, ch};
    // The sides passed are those of the raster before the turn, because the new edges are measured
    // from its far borders. Tags and pixels are turned separately and then compared.
    const ExposureMetadata turned = rotate_exposure_metadata_to_match_raster(m, w, h);
    EXPECT_EQ(turned.orientation, 1);
    const RasterU16 raster = apply_orientation_to_rgb_linear(marked.clone(), o);
    // The minima start above any coordinate and the maxima below, so the first marked pixel
    // replaces all four. If no mark survived the turn, the size would come out negative and the
    // comparisons would fail.
    int min_x = 1 << 20;
    int min_y = 1 << 20;
    int max_x = -1;
    int max_y = -1;
    for (std::size_t y = 0; y < raster.height(); ++y) {
      for (std::size_t x = 0; x < raster.width(); ++x) {
        if (raster.at(y, x, 0) == 0) continue;
        min_x = std::min(min_x, static_cast<int>(x));
        min_y = std::min(min_y, static_cast<int>(y));
        max_x = std::max(max_x, static_cast<int>(x));
        max_y = std::max(max_y, static_cast<int>(y));
      }
    }
    // For orientation 6 the marked columns 3 to 13 become rows 3 to 13, and the marked rows 5 to
    // 11 become columns 16 - 11 = 5 to 16 - 5 = 11. The origin is then {5, 3} and the size {7,
    // 11}.
    const std::array<int, 2> origin{min_x, min_y};
    const std::array<int, 2> size{max_x - min_x + 1, max_y - min_y + 1};
    EXPECT_EQ(turned.default_crop_origin, origin);
    EXPECT_EQ(turned.default_crop_size, size);
    EXPECT_EQ(turned.raw_image_crop_top_left, origin);
    EXPECT_EQ(turned.raw_image_cropped_size, size);
    // The far edges are one past the last marked pixel, as the tag stores them.
    const std::array<int, 4> area{min_y, min_x, max_y + 1, max_x + 1};
    EXPECT_EQ(turned.active_area, area);
  }
}

TEST(Orientation, RotatingMetadataWithOnlyPartOfACropPairLeavesItAlone) {
  ExposureMetadata m;
  m.orientation = 6;
  m.default_crop_origin = {4, 2};  // no size
  const ExposureMetadata turned = rotate_exposure_metadata_to_match_raster(m, 100, 50);
  // After a clockwise turn the new left edge is the raster's height less the crop's top and
  // height. Without a size it cannot be worked out, so the origin passes through while the
  // orientation still becomes 1.
  EXPECT_EQ(turned.default_crop_origin, m.default_crop_origin);
  EXPECT_FALSE(turned.default_crop_size);
  EXPECT_EQ(turned.orientation, 1);
}

TEST(OrientRawDecode, TurnsOnlyWhenTheRenderingCannotContainTheJpeg) {
  // Rasters are built as height, width, so this JPEG is 60 wide and 40 high. The tags below
  // describe a crop inside the portrait rendering, before any turn.
  const RasterF32 landscape(40, 60, 3);
  ExposureMetadata meta;
  meta.orientation = 6;
  meta.default_crop_origin = {2, 3};
  meta.default_crop_size = {36, 56};

  // Portrait rendering, landscape JPEG: turned clockwise, tags with it, one warning.
  const RasterU16 portrait = numbered(64, 44);
  OrientedRendering turned = orient_raw_decode_to_match_jpeg_raster(portrait.clone(), landscape, meta);
  // The rendering is 44 wide and cannot hold 60 columns; turned, it is 64 by 44 and holds 60 by
  // 40.
  ASSERT_EQ(turned.rendering.height(), 44U);
  ASSERT_EQ(turned.rendering.width(), 64U);
  EXPECT_EQ(turned.rendering.at(0, 0, 0), portrait.at(63, 0, 0));
  EXPECT_EQ(turned.metadata.orientation, 1);
  EXPECT_EQ(turned.metadata.default_crop_origin, (std::array<int, 2>{5, 2}));  // (64 - (3 + 56), 2)
  // Width and height trade places with the turn.
  EXPECT_EQ(turned.metadata.default_crop_size, (std::array<int, 2>{56, 36}));
  ASSERT_EQ(turned.warnings.size(), 1U);
  EXPECT_EQ(turned.warnings[0], "Applied RAW orientation tag 6 to match the JPEG raster orientation.");

  // Already containing: unchanged, tags untouched.
  OrientedRendering kept = orient_raw_decode_to_match_jpeg_raster(numbered(44, 64), landscape, meta);
  EXPECT_EQ(kept.rendering.height(), 44U);
  EXPECT_TRUE(kept.warnings.empty());
  // The tag stays 6 because no pixels were moved; a 1 would tell later steps that the turn had
  // been made.
  EXPECT_EQ(kept.metadata.orientation, 6);

  // Orientation 1, or a turn that does not help either: unchanged, no warning.
  ExposureMetadata upright = meta;
  upright.orientation = 1;
  EXPECT_TRUE(orient_raw_decode_to_match_jpeg_raster(numbered(64, 44), landscape, upright).warnings.empty());
  // A square of 30 is too small for the JPEG either way round. The mismatch is not an error at
  // this step: the rendering comes back as it was.
  const OrientedRendering too_small = orient_raw_decode_to_match_jpeg_raster(numbered(30, 30), landscape, meta);
  EXPECT_EQ(too_small.rendering.height(), 30U);
  EXPECT_TRUE(too_small.warnings.empty());
}

// A window reaching past the raster is refused, also where its far edge does not fit in an int.
TEST(CropRaster, WindowsOutsideTheRasterAreRefused) {
  const RasterU16 raster = numbered(4, 6);
  constexpr int big = std::numeric_limits<int>::max();
  struct Case {
    int left, top, width, height;
  };
  // The raster is 6 wide and 4 high. {5, 0, 2, 1} ends at column 7 and {0, 3, 1, 2} at row 5, each
  // one too far. For the entries with the largest int, adding offset and length would overflow, so
  // the bounds check has to avoid that sum.
  const std::vector<Case> outside = {
      {-1, 0, 2, 2}, {0, 0, 7, 4}, {5, 0, 2, 1}, {0, 3, 1, 2}, {big, 0, 1, 1}, {0, big, 1, 1}, {1, 0, big, 1},
  };
  for (const Case& c : outside) {
    SCOPED_TRACE(::testing::Message() << c.left << "," << c.top << " " << c.width << "x" << c.height);
    EXPECT_THROW((void)crop_raster(raster, c.left, c.top, c.width, c.height), std::out_of_range);
  }
  // A window that ends exactly on both far borders, 4 + 2 = 6 and 2 + 2 = 4, is still inside.
  const RasterU16 corner = crop_raster(raster, 4, 2, 2, 2);
  // Rows are indexed by sample, three to a pixel: pixel 1 of the window's row 1 is pixel 4 + 1 = 5
  // of the raster's row 2 + 1 = 3.
  EXPECT_EQ(corner.row(1)[std::size_t{3} * 1], raster.row(3)[std::size_t{3} * 5]);
}

TEST(AlignmentGrid, SampleStepAndCoarseOffsets) {
  // 48 columns and 32 rows of slack on a 6048-pixel side: step 4 (target 1536).
  const int step = detail::alignment_sample_step(4032, 6048, 48);
  // The step is the longer side over the target, rounded up: 6048 / 1536 is 3.94 and gives 4. The
  // second call below divides 6200 by 1024, which is 6.05 and gives 7.
  EXPECT_EQ(step, 4);
  const std::vector<int> centre_x{24};
  const std::vector<int> centre_y{16};
  // Offsets 0, 4, ... 48 are 13 values, and the centre 24 is already one of them, so it must not
  // be counted twice. The rows give 0, 4, ... 32, nine values including 16.
  EXPECT_EQ(detail::candidate_offsets(48, step, centre_x).size(), 13U);
  EXPECT_EQ(detail::candidate_offsets(32, step, centre_y).size(), 9U);
  // Slack above 128 switches to the 1024 target.
  EXPECT_EQ(detail::alignment_sample_step(4000, 6200, 200), 7);
  // A raster smaller than the target is read at full resolution; the step does not fall below 1.
  EXPECT_EQ(detail::alignment_sample_step(100, 80, 0), 1);
  // The largest offset itself and clamped extras join the grid.
  const std::vector<int> extras{-5, 7, 99};
  // The grid gives 0, 4 and 8, the largest offset adds 10, and 7 is put in its sorted place. -5
  // and 99 clamp to 0 and 10, which are there already, so they add nothing.
  EXPECT_EQ(detail::candidate_offsets(10, 4, extras), (std::vector<int>{0, 4, 7, 8, 10}));
}

TEST(AlignmentEdges, LumaDifferencesToLeftAndUpperNeighbours) {
  RasterF32 gray(2, 3, 1);
  const float values[] = {0.0F, 0.5F, 0.25F, 1.0F, 1.0F, 0.0F};
  std::ranges::copy(values, gray.data().begin());
  const RasterF32 edges = detail::build_alignment_edge_map(gray);
  // An edge is the absolute difference to the left neighbour plus that to the upper one, and a
  // neighbour outside the raster adds nothing. The last value is |0 - 1| + |0 - 0.25| = 1.25.
  // These numbers are exact in binary, so equality can be required.
  const float expected[] = {0.0F, 0.5F, 0.25F, 1.0F, 0.5F, 1.25F};
  EXPECT_TRUE(std::ranges::equal(edges.data(), expected));

  // 16-bit input is read as value / 65535 through the luma weights.
  RasterU16 rgb(1, 2, 3);
  // Black beside white: the luma weights sum to 1, so the edge at the second pixel is 1 up to
  // float rounding.
  for (std::size_t k = 0; k < 3; ++k) rgb.at(0, 1, k) = 65535;
  const RasterF32 e16 = detail::build_alignment_edge_map(rgb);
  EXPECT_NEAR(e16.at(0, 1, 0), 1.0F, 1e-6F);
}

// Edge rows read together (each row's lumas computed once and kept for the row below, in four-lane loops)
// are the values read one row at a time, bit for bit: 16-bit, 8-bit and float rasters, three channels and
// one, blocks at the image's left and top borders and inside, widths that leave a tail of lanes.
TEST(AlignmentEdges, RowsReadTogetherEqualRowsReadOneByOne) {
  const RasterF32 scene = textured_scene(45, 23, 4);
  RasterF32 gray(scene.height(), scene.width(), 1);
  for (std::size_t i = 0; i < gray.data().size(); ++i) gray.data()[i] = scene.data()[3 * i + 1];
  imaging::RasterU8 codes(scene.height(), scene.width(), 3);
  for (std::size_t i = 0; i < codes.data().size(); ++i) {
    codes.data()[i] = static_cast<std::uint8_t>(std::lround(std::clamp(scene.data()[i], 0.0F, 1.0F) * 255.0F));
  }
  const RasterU16 rgb16 = to_rgb16(scene, 0.7F);
  std::vector<std::unique_ptr<detail::EdgeImage>> images;
  images.push_back(detail::edges_of_raster(rgb16));
  images.push_back(detail::edges_of_raster(codes));
  images.push_back(detail::edges_of_raster(scene));
  images.push_back(detail::edges_of_raster(gray));
  struct Block {
    std::size_t y0, y1, x0, width;
  };
  const Block blocks[] = {{0, 23, 0, 45}, {0, 1, 0, 45}, {1, 9, 1, 44}, {5, 6, 7, 3}, {10, 23, 2, 13}, {22, 23, 40, 5}};
  for (std::size_t image = 0; image < images.size(); ++image) {
    for (const Block& b : blocks) {
      SCOPED_TRACE("image " + std::to_string(image) + ", rows " + std::to_string(b.y0) + "-" + std::to_string(b.y1) +
                   ", columns from " + std::to_string(b.x0));
      std::vector<float> together((b.y1 - b.y0) * b.width);
      images[image]->rows(b.y0, b.y1, b.x0, b.width, together);
      std::vector<float> one(b.width);
      for (std::size_t y = b.y0; y < b.y1; ++y) {
        images[image]->samples(y, b.x0, 1, one);
        ASSERT_EQ(std::memcmp(one.data(), together.data() + (y - b.y0) * b.width, b.width * sizeof(float)), 0)
            << "row " << y;
      }
    }
  }
}

// The plain Pearson correlation of the sampled maps, as written in the design, for comparison.
double reference_score(const RasterF32& hdr, const RasterF32& jpeg, int x, int y, int s) {
  std::vector<double> a;
  std::vector<double> b;
  const int hr = static_cast<int>(hdr.height());
  const int hc = static_cast<int>(hdr.width());
  const int jr = static_cast<int>(jpeg.height());
  const int jc = static_cast<int>(jpeg.width());
  int rows_h = 0;
  // Counts the sampled rows from y until the window or the HDR map ends. With 61 HDR rows, 50 JPEG
  // rows, y = 20 and a step of 3, rows 20, 23, ... 59 give 14.
  for (int r = y; r < std::min(y + jr, hr); r += s) ++rows_h;
  int cols_h = 0;
  for (int c = x; c < std::min(x + jc, hc); c += s) ++cols_h;
  // The JPEG map has its own number of sampled rows, 17 in that example, and the smaller count is
  // used. Both maps are stepped from the window's corner, so sample i pairs JPEG row i * s with
  // HDR row y + i * s.
  const int rows = std::min(rows_h, (jr + s - 1) / s);
  const int cols = std::min(cols_h, (jc + s - 1) / s);
  // An offset at or past the far border leaves no samples, and the means below would divide by
  // zero.
  if (rows == 0 || cols == 0) return MINUS_INF;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      a.push_back(hdr.at(static_cast<std::size_t>(y) + static_cast<std::size_t>(i) * s,
                         static_cast<std::size_t>(x) + static_cast<std::size_t>(j) * s, 0));
      b.push_back(jpeg.at(static_cast<std::size_t>(i) * s, static_cast<std::size_t>(j) * s, 0));
    }
  }
  auto mean = [](const std::vector<double>& v) {
    double t = 0;
    for (double d : v) t += d;
    return t / static_cast<double>(v.size());
  };
  const double ma = mean(a);
  const double mb = mean(b);
  double aa = 0;
  double bb = 0;
  double ab = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
    ab += (a[i] - ma) * (b[i] - mb);
  }
  const double n = static_cast<double>(a.size());
  const double na = std::sqrt(aa / n);
  const double nb = std::sqrt(bb / n);
  // A deviation this small means a flat window, for which the quotient below would be rounding
  // noise or a division by zero.
  if (na <= 1e-6 || nb <= 1e-6) return MINUS_INF;
  // Covariance over the product of the deviations lies between -1 and 1 and does not change when
  // either map is scaled or shifted, so the gain between RAW and JPEG drops out.
  return ab / n / (na * nb);
}

TEST(AlignmentScore, MatchesThePlainCorrelationForEveryOffsetAndStep) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.0F, 1.0F);
  RasterF32 hdr(61, 83, 1);
  for (float& v : hdr.data()) v = unit(rng);
  RasterF32 jpeg(50, 70, 1);
  for (std::size_t r = 0; r < jpeg.height(); ++r) {
    // The JPEG map is the HDR map from column 9, row 4, with 30 percent noise mixed in. The match
    // there is strong but not perfect, so the scores are not trivially 1.
    for (std::size_t c = 0; c < jpeg.width(); ++c) jpeg.at(r, c, 0) = hdr.at(r + 4, c + 9, 0) * 0.7F + unit(rng) * 0.3F;
  }
  for (int step : {1, 2, 3, 5}) {
    // Offsets inside the slack, and beyond it where the HDR map cuts the window short.
    std::vector<int> xs;
    std::vector<int> ys;
    for (int x = 0; x <= 20; ++x) xs.push_back(x);
    for (int y = 0; y <= 15; ++y) ys.push_back(y);
    // The slack is 13 columns and 11 rows, so these offsets cut the window short. 82 and 60 are
    // the last column and row: together they leave a single sample, which has no deviation and
    // scores minus infinity.
    xs.insert(xs.end(), {30, 82});
    ys.insert(ys.end(), {20, 60});
    for (int y : ys) {
      for (int x : xs) {
        const double expected = reference_score(hdr, jpeg, x, y, step);
        const double got = detail::score_alignment_window(hdr, jpeg, x, y, step);
        // Two equal infinities subtract to NaN, so they are compared by equality instead of by
        // distance.
        if (std::isinf(expected)) {
          ASSERT_EQ(got, expected) << "step " << step << " at " << x << "," << y;
        } else {
          ASSERT_NEAR(got, expected, 1e-5) << "step " << step << " at " << x << "," << y;
        }
      }
    }
    // The search covers the same grid at once and must agree with the brute-force loop below,
    // which uses the reference score.
    const detail::OffsetScore best = detail::search_alignment_offsets(hdr, jpeg, xs, ys, step);
    double best_ref = MINUS_INF;
    int bx = xs.front();
    int by = ys.front();
    for (int y : ys) {
      for (int x : xs) {
        const double s = reference_score(hdr, jpeg, x, y, step);
        // The strict comparison keeps the first of equal scores, with rows in the outer loop and
        // columns in the inner one. Starting from the first offsets gives a position even if no
        // score is finite.
        if (s > best_ref) {
          best_ref = s;
          bx = x;
          by = y;
        }
      }
    }
    EXPECT_EQ(best.x, bx) << step;
    EXPECT_EQ(best.y, by) << step;
    EXPECT_NEAR(best.score, best_ref, 1e-5);
  }
}

// The streamed search (one sweep down the HDR image, chunk by chunk, each edge computed once) scores every
// window exactly as each group of offsets reading its own rows does: the same sums in the same order, so the
// same bits. On edges computed from a rendering and read from a map, pooled and decimated, on one thread and
// several, over grids of several phases, with windows that stop short of the image and that the image cuts
// short, on a size whose sweep takes several chunks (pooled blocks straddle their borders).
TEST(AlignmentScore, StreamedSearchScoresEveryWindowAsTheGroupByGroupReading) {
  struct Shape {
    int hdr_w, hdr_h, jpeg_w, jpeg_h;
    std::vector<int> steps;
  };
  const Shape shapes[] = {{83, 61, 70, 50, {1, 2, 3, 5, 7}}, {2131, 1240, 2090, 1207, {3, 7}}};
  for (const Shape& shape : shapes) {
    const RasterU16 rendering = to_rgb16(textured_scene(shape.hdr_w, shape.hdr_h, 9), 0.5F);
    const RasterF32 jpeg = jpeg_view(textured_scene(shape.hdr_w, shape.hdr_h, 9), 13, 7, shape.jpeg_w, shape.jpeg_h);
    const RasterF32 hdr_map = detail::build_alignment_edge_map(rendering);
    const std::unique_ptr<detail::EdgeImage> from_raster = detail::edges_of_raster(rendering);
    const std::unique_ptr<detail::EdgeImage> from_map = detail::edges_of_map(hdr_map);
    const int dx = shape.hdr_w - shape.jpeg_w;
    const int dy = shape.hdr_h - shape.jpeg_h;
    for (const int step : shape.steps) {
      // The coarse grid's kind of offsets (every few pixels, the far end, the centre), a refinement's run
      // of neighbours, and offsets past the slack.
      std::vector<int> xs = detail::candidate_offsets(dx, std::max(step, 8), std::vector<int>{dx / 2, 5});
      std::vector<int> ys = detail::candidate_offsets(dy, std::max(step, 8), std::vector<int>{dy / 2});
      for (int v = 3; v <= 7 + step; ++v) {
        xs.push_back(v);
        ys.push_back(v);
      }
      xs.insert(xs.end(), {dx + 1, dx + step + 2});
      ys.insert(ys.end(), {dy + 3, 2});
      // One window alone (the centre score), whose few samples a row are computed one by one.
      std::vector<int> centre_x{dx / 2};
      std::vector<int> centre_y{dy / 2};
      for (const auto& [sampling, grid_x, grid_y] :
           {std::tuple{detail::Sampling::decimated, &xs, &ys}, std::tuple{detail::Sampling::pooled, &xs, &ys},
            std::tuple{detail::Sampling::decimated, &centre_x, &centre_y}}) {
        SCOPED_TRACE(std::to_string(shape.hdr_w) + " wide, step " + std::to_string(step) +
                     (sampling == detail::Sampling::pooled ? ", pooled" : ", decimated") +
                     (grid_x->size() == 1 ? ", one window" : ""));
        const std::unique_ptr<detail::EdgeImage> jpeg_edges = detail::edges_of_raster(jpeg);
        const std::vector<double> reference = detail::score_edge_offsets(
            *from_map, *jpeg_edges, *grid_x, *grid_y, step, sampling, detail::SearchPath::one_part_at_a_time);
        ASSERT_TRUE(std::ranges::any_of(reference, [](double v) { return std::isfinite(v); }));
        // Edges computed from the rendering on one thread, read from its map on several.
        for (const auto& [hdr, threads] : {std::pair{from_raster.get(), 1}, std::pair{from_map.get(), 3}}) {
          const imaging::RowBandThreadsOverride override_threads(threads);
          const std::vector<double> streamed =
              detail::score_edge_offsets(*hdr, *jpeg_edges, *grid_x, *grid_y, step, sampling);
          ASSERT_EQ(streamed.size(), reference.size());
          for (std::size_t k = 0; k < streamed.size(); ++k) {
            // Bit for bit: minus infinity equal to itself, any finite score to the reference's bits.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(streamed[k]), std::bit_cast<std::uint64_t>(reference[k]))
                << "window (" << (*grid_x)[k % grid_x->size()] << ", " << (*grid_y)[k / grid_x->size()] << ") on "
                << threads << " threads: " << streamed[k] << " against " << reference[k];
          }
        }
      }
    }
  }
}

// The dot products' sums, in the order the search's scores (and so its choices) have always had.
double dot_product_in_lane_order(const float* a, const float* b, std::size_t n) {
  std::array<std::array<float, 4>, 4> acc{};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (std::size_t k = 0; k < 4; ++k) {
      for (std::size_t l = 0; l < 4; ++l) acc[k][l] += a[i + 4 * k + l] * b[i + 4 * k + l];
    }
  }
  double total = 0.0;
  for (std::size_t l = 0; l < 4; ++l) total += static_cast<double>((acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]));
  for (; i < n; ++i) total += static_cast<double>(a[i] * b[i]);
  return total;
}

TEST(AlignmentScore, EveryDotProductFormAddsInTheSameOrder) {
  // Values over many magnitudes, so that any other order of the additions rounds differently.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> mantissa(-1.0F, 1.0F);
  std::uniform_int_distribution<int> exponent(-12, 12);
  std::vector<float> values(std::size_t{5} * 1100);
  for (float& v : values) v = std::ldexp(mantissa(rng), exponent(rng));
  const float* b = values.data();
  const std::array<const float*, 4> a{values.data() + 1100, values.data() + 2201, values.data() + 3302,
                                      values.data() + 4403};
  const std::vector<detail::DotProductForm> forms = detail::runnable_dot_product_forms();
  ASSERT_EQ(forms.back().name, "plain");
  EXPECT_EQ(detail::dot_product_form().name, forms.front().name);
  for (const std::size_t n : {0, 1, 15, 16, 17, 31, 32, 47, 100, 1093}) {
    for (const detail::DotProductForm& form : forms) {
      SCOPED_TRACE(std::string(form.name) + ", " + std::to_string(n) + " values");
      const std::array<double, 4> four = form.four(a, b, n);
      for (std::size_t k = 0; k < 4; ++k) {
        const double expected = dot_product_in_lane_order(a[k], b, n);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(four[k]), std::bit_cast<std::uint64_t>(expected)) << "row " << k;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(form.one(a[k], b, n)), std::bit_cast<std::uint64_t>(expected))
            << "row " << k;
      }
    }
  }
}

TEST(AlignmentScore, FlatOrEmptyWindowsScoreMinusInfinity) {
  RasterF32 flat(40, 40, 1);
  std::ranges::fill(flat.data(), 0.004F);  // a smooth gradient's constant edges
  RasterF32 textured(30, 30, 1);
  std::mt19937 rng(3);
  for (float& v : textured.data()) v = static_cast<float>(rng() % 1000) / 1000.0F;
  // The flat map is tried on both sides, since either deviation being near zero must rule the
  // window out.
  EXPECT_EQ(detail::score_alignment_window(flat, textured, 3, 4, 1), MINUS_INF);
  EXPECT_EQ(detail::score_alignment_window(textured, flat, 0, 0, 2), MINUS_INF);
  EXPECT_EQ(detail::score_alignment_window(textured, textured, 30, 0, 1), MINUS_INF);  // no columns left
  // Every score minus infinity: the first position of the grid stands.
  const std::vector<int> xs{5, 2, 9};
  // The offsets are deliberately unsorted: the position that stands is the first one given, 5 and
  // 3, not the smallest, 2 and 1.
  const std::vector<int> ys{3, 1};
  const detail::OffsetScore best = detail::search_alignment_offsets(flat, textured, xs, ys, 1);
  EXPECT_EQ(best.x, 5);
  EXPECT_EQ(best.y, 3);
  EXPECT_EQ(best.score, MINUS_INF);
}

TEST(AlignmentDecision, ExactSizeNeedsNoSearchAndSmallerFails) {
  const RasterF32 jpeg(30, 40, 3);
  const AlignmentResult same = align_rgb16_to_jpeg(RasterU16(30, 40, 3), jpeg, {});
  EXPECT_EQ(same.crop.method, AlignMethod::none);
  EXPECT_EQ(same.crop.left, 0);
  // No score at all says that nothing was correlated, which differs from a score of minus
  // infinity, where a search ran and found no texture.
  EXPECT_FALSE(same.crop.score);
  EXPECT_EQ(same.rgb16().width(), 40U);

  // One extra row does not make up for a missing column: both sides must be at least the JPEG's.
  // Rasters are built as height, width, but the message gives width x height.
  EXPECT_EQ(glintrove::testing::failure_text<PipelineError>(
                [&] { (void)align_rgb16_to_jpeg(RasterU16(31, 39, 3), jpeg, {}); }),
            "Dimension mismatch after decode: RAW produced 39x31, JPEG raster is 40x30.");
}

// left and top are where the JPEG view is cut from the scene, and so the offset the search has to
// return; method is the expected text from choice_name.
struct ContentCase {
  const char* name;
  int scene_w;
  int scene_h;
  int jpeg_w;
  int jpeg_h;
  int left;
  int top;
  const char* method;
};

TEST(AlignmentDecision, ContentSearchFindsTheCropOffset) {
  // The slack is the scene's side less the JPEG's. The first case leaves 22 columns and 21 rows,
  // the wide one 1330 - 1150 = 180 columns, and in the last one the centre is (260 - 240) / 2 = 10
  // both ways, which is the true offset.
  const ContentCase cases[] = {
      {"small slack", 262, 201, 240, 180, 13, 7, "content_aligned_crop"},
      // Sample step 2 on a 1650-pixel side, odd offsets that the coarse grid misses.
      {"sampled", 1650, 1040, 1600, 1000, 31, 17, "content_aligned_crop"},
      // Slack above 128: the coarser 1024 target.
      {"wide slack", 1330, 700, 1150, 660, 141, 29, "content_aligned_crop"},
      // At the centre the centred crop is kept.
      {"centred", 260, 200, 240, 180, 10, 10, "centered_crop"},
  };
  for (const ContentCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const RasterF32 scene = textured_scene(tc.scene_w, tc.scene_h, 11);
    const RasterF32 jpeg = jpeg_view(scene, tc.left, tc.top, tc.jpeg_w, tc.jpeg_h);
    // Half gain keeps the rendering clear of clipping while the JPEG view clips its highlights, so
    // the two differ as they might in a real pair.
    const RasterU16 rendering = to_rgb16(scene, 0.5F);
    const AlignmentResult result = align_rgb16_to_jpeg(rendering.clone(), jpeg, {});
    EXPECT_EQ(choice_name(result.crop.method), tc.method);
    EXPECT_EQ(result.crop.left, tc.left);
    EXPECT_EQ(result.crop.top, tc.top);
    EXPECT_EQ(result.crop.original_width, tc.scene_w);
    EXPECT_EQ(result.crop.original_height, tc.scene_h);
    ASSERT_TRUE(result.crop.score);
    EXPECT_GT(*result.crop.score, 0.8);
    // The reported offset and the returned pixels are checked apart from each other: the cut must
    // be the window at the known offset.
    EXPECT_TRUE(same_samples(result.rgb16(), crop_raster(rendering, tc.left, tc.top, tc.jpeg_w, tc.jpeg_h)));
  }
}

// Edge maps, sampled grids and the offset search run in parts on several threads; the decision, its score
// and the edge map are the same as on one thread, on sizes that leave short last bands.
TEST(AlignmentDecision, TheSameOnOneThreadAndOnSeveral) {
  struct Case {
    int scene_w, scene_h, jpeg_w, jpeg_h, left, top;
  };
  const Case cases[] = {{263, 201, 240, 179, 13, 7}, {1650, 1041, 1601, 1000, 31, 17}, {1331, 700, 1150, 661, 141, 29}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.scene_w) + "x" + std::to_string(tc.scene_h));
    const RasterF32 scene = textured_scene(tc.scene_w, tc.scene_h, 5);
    const RasterF32 jpeg = jpeg_view(scene, tc.left, tc.top, tc.jpeg_w, tc.jpeg_h);
    const RasterU16 rendering = to_rgb16(scene, 0.5F);
    std::vector<AlignmentCrop> crops;
    std::vector<RasterF32> edge_maps;
    // The single-thread run comes first, because entry 0 is the reference for the later
    // comparisons.
    for (const std::size_t threads : {1, 2, 5}) {
      // The override lives for one pass of the loop, so it has to be a named variable in this
      // scope; a temporary would end before the work starts.
      const imaging::RowBandThreadsOverride override_threads(threads);
      crops.push_back(decide_alignment(rendering, jpeg, {}));
      edge_maps.push_back(detail::build_alignment_edge_map(rendering));
    }
    EXPECT_EQ(crops[0].left, tc.left);
    EXPECT_EQ(crops[0].top, tc.top);
    // Every band of the map starts from the row above it: the map equals the edges computed pixel by pixel.
    const RasterF32 map = detail::build_alignment_edge_map(scene);
    const std::unique_ptr<detail::EdgeImage> direct = detail::edges_of_raster(scene);
    std::vector<float> row(scene.width());
    for (std::size_t y = 0; y < scene.height(); ++y) {
      // The arguments are the row, the first column and the column step; the length of the output
      // span sets how many samples are written.
      direct->samples(y, 0, 1, row);
      ASSERT_TRUE(std::ranges::equal(row, map.row(y))) << "row " << y;
    }
    // So are the 16-bit rendering's edges read without a map (as large renderings are), also every third one.
    const std::unique_ptr<detail::EdgeImage> direct16 = detail::edges_of_raster(rendering);
    // The samples sit at columns 1, 4, 7 and so on. For a width of 263 this gives 262 / 3 = 87 of
    // them, the last at column 1 + 3 * 86 = 259, inside the row.
    std::vector<float> strided((rendering.width() - 1) / 3);
    for (std::size_t y = 0; y < rendering.height(); ++y) {
      direct16->samples(y, 0, 1, row);
      ASSERT_TRUE(std::ranges::equal(row, edge_maps[0].row(y))) << "row " << y;
      // A step of three thins out which edges are returned, not how they are computed: the
      // difference is still to the adjacent column, here column 0 for the first sample, not to the
      // sample before.
      direct16->samples(y, 1, 3, strided);
      for (std::size_t k = 0; k < strided.size(); ++k) ASSERT_EQ(strided[k], edge_maps[0].at(y, 1 + 3 * k, 0));
    }
    for (std::size_t i = 1; i < crops.size(); ++i) {
      EXPECT_EQ(crops[i].left, crops[0].left);
      EXPECT_EQ(crops[i].top, crops[0].top);
      EXPECT_EQ(crops[i].method, crops[0].method);
      // Scores are compared for exact equality, so partial sums must be combined in a way that
      // does not depend on how the work was split. A change in summation order could break this
      // without moving any offset.
      EXPECT_EQ(crops[i].score, crops[0].score);
      EXPECT_TRUE(std::ranges::equal(edge_maps[i].data(), edge_maps[0].data()));
    }
  }
}

// The JPEG raster kept in its 8-bit sRGB codes decides exactly as its linear-light floats do: same offset,
// same method, same score.
TEST(AlignmentDecision, SrgbCodesDecideLikeTheirLinearFloats) {
  const RasterF32 scene = textured_scene(700, 520, 3);
  const RasterF32 view = jpeg_view(scene, 23, 11, 660, 490);
  imaging::RasterU8 codes(view.height(), view.width(), view.channels());
  for (std::size_t i = 0; i < codes.data().size(); ++i) {
    codes.data()[i] = static_cast<std::uint8_t>(
        std::lround(std::clamp(imaging::linear_to_srgb(view.data()[i]), 0.0F, 1.0F) * 255.0F));
  }
  // The floats are made from the codes, not taken from the view, so both inputs carry the same
  // rounding to 8 bits and the scores can be held to equality.
  const RasterF32 linear = imaging::srgb_u8_to_linear(codes);
  const RasterU16 rendering = to_rgb16(scene, 0.5F);
  ExposureMetadata tags;
  // The tag's left is 22 while the content sits at 23, so the two passes below take different
  // routes: the content search without tags, the tagged crop with them.
  tags.default_crop_origin = {22, 11};
  tags.default_crop_size = {660, 490};
  for (const ExposureMetadata& metadata : {ExposureMetadata{}, tags}) {
    const AlignmentCrop from_codes = decide_alignment(rendering, codes, metadata);
    const AlignmentCrop from_floats = decide_alignment(rendering, linear, metadata);
    EXPECT_EQ(from_codes.method, from_floats.method);
    EXPECT_EQ(from_codes.left, from_floats.left);
    EXPECT_EQ(from_codes.top, from_floats.top);
    ASSERT_TRUE(from_codes.score && from_floats.score);
    EXPECT_EQ(*from_codes.score, *from_floats.score);
  }
  EXPECT_EQ(decide_alignment(rendering, codes, {}).left, 23);
}

// Flat rectangles with hard borders on a smooth gradient, one channel: its edges are one pixel wide, so
// windows correlate only at the exact offset, as a sharp photograph's do at full size.
RasterF32 hard_edged_scene(int width, int height, std::uint32_t seed, int rectangles) {
  // As in the other scene, a seed stands for a fixed order of draws, four for the geometry and one
  // for the level of each rectangle.
  std::mt19937 rng(seed);
  RasterF32 out(static_cast<std::size_t>(height), static_cast<std::size_t>(width), 1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      out.at(static_cast<std::size_t>(y), static_cast<std::size_t>(x), 0) =
          0.2F + 0.3F * static_cast<float>(x) / static_cast<float>(width) +
          0.1F * static_cast<float>(y) / static_cast<float>(height);
    }
  }
  std::uniform_int_distribution<int> px(0, width - 1);
  std::uniform_int_distribution<int> py(0, height - 1);
  // Both bounds are inclusive, so sides run from 8 to 200 pixels before the border cuts them.
  std::uniform_int_distribution<int> extent(8, 200);
  std::uniform_real_distribution<float> level(0.05F, 0.9F);
  for (int k = 0; k < rectangles; ++k) {
    const int x0 = px(rng);
    const int y0 = py(rng);
    const int x1 = std::min(width, x0 + extent(rng));
    const int y1 = std::min(height, y0 + extent(rng));
    const float v = level(rng);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) out.at(static_cast<std::size_t>(y), static_cast<std::size_t>(x), 0) = v;
    }
  }
  return out;
}

TEST(AlignmentDecision, ContentSearchFindsOffsetsBetweenCoarseGridPointsOnHardEdges) {
  // Offsets that lie between the coarse grid's points, where sampling every coarse-step pixels never sees
  // the one-pixel edges line up.
  const ContentCase cases[] = {
      {"sample step 4, as on a 6000-pixel frame", 4700, 900, 4652, 868, 30, 18, "content_aligned_crop"},
      {"sample step 2, odd offsets", 1650, 1040, 1600, 1000, 31, 17, "content_aligned_crop"},
  };
  for (const ContentCase& tc : cases) {
    for (std::uint32_t seed : {1U, 2U}) {
      SCOPED_TRACE(std::string(tc.name) + ", seed " + std::to_string(seed));
      // The number of rectangles grows with the width, 293 for 4700 pixels and 103 for 1650, so
      // the wide scene does not run short of edges.
      const RasterF32 scene = hard_edged_scene(tc.scene_w, tc.scene_h, seed, tc.scene_w / 16);
      const RasterF32 jpeg = jpeg_view(scene, tc.left, tc.top, tc.jpeg_w, tc.jpeg_h);
      const AlignmentResult result = align_rgb16_to_jpeg(to_rgb16(scene, 0.5F), jpeg, {});
      EXPECT_EQ(choice_name(result.crop.method), tc.method);
      EXPECT_EQ(result.crop.left, tc.left);
      EXPECT_EQ(result.crop.top, tc.top);
      ASSERT_TRUE(result.crop.score);
      EXPECT_GT(*result.crop.score, 0.8);
    }
  }
}

TEST(AlignmentDecision, CropTagsDecideWhenTheyFitTheJpeg) {
  const RasterF32 scene = textured_scene(200, 150, 5);
  // The content sits at 12, 9 while the slack is 20 both ways, so neither the centre, 10, 10, nor
  // a shifted tag can be mistaken for it.
  const RasterF32 jpeg = jpeg_view(scene, 12, 9, 180, 130);
  const RasterU16 rendering = to_rgb16(scene, 0.6F);
  auto with_crop = [](std::array<int, 2> origin, std::array<int, 2> size) {
    ExposureMetadata m;
    m.default_crop_origin = origin;
    m.default_crop_size = size;
    return m;
  };

  // A fitting default crop is trusted even at a worse offset than the content's.
  const AlignmentCrop trusted = decide_alignment(rendering, jpeg, with_crop({13, 9}, {180, 130}));
  EXPECT_EQ(trusted.method, AlignMethod::dng_default_crop);
  // The tag's 13 is returned as it stands, with no correction to the content's 12. The score is
  // still reported, although it did not decide.
  EXPECT_EQ(trusted.left, 13);
  EXPECT_EQ(trusted.top, 9);
  ASSERT_TRUE(trusted.score);

  // One pixel off in size: ignored, the active area decides.
  ExposureMetadata off_by_one = with_crop({12, 9}, {179, 130});
  // The area is 192 - 12 = 180 wide and 139 - 9 = 130 high, the JPEG's exact size, and its corner
  // is the true offset.
  off_by_one.active_area = {9, 12, 139, 192};  // top, left, bottom, right
  const AlignmentCrop area = decide_alignment(rendering, jpeg, off_by_one);
  EXPECT_EQ(area.method, AlignMethod::dng_active_area);
  EXPECT_EQ(area.left, 12);
  EXPECT_EQ(area.top, 9);

  // Both fit: the better correlation wins; equal scores keep the default crop.
  ExposureMetadata both = with_crop({20, 2}, {180, 130});
  both.active_area = {9, 12, 139, 192};
  // The default crop at 20, 2 is well away from the content, while the active area lies on it.
  EXPECT_EQ(decide_alignment(rendering, jpeg, both).method, AlignMethod::dng_active_area);
  ExposureMetadata twins = with_crop({12, 9}, {180, 130});
  twins.active_area = {9, 12, 139, 192};
  EXPECT_EQ(decide_alignment(rendering, jpeg, twins).method, AlignMethod::dng_default_crop);

  // A crop reaching outside the rendering is ignored; the content search decides.
  const AlignmentCrop outside = decide_alignment(rendering, jpeg, with_crop({21, 9}, {180, 130}));
  // 21 + 180 = 201 passes the rendering's 200 columns, so the tag cannot be used although its size
  // fits.
  EXPECT_EQ(outside.method, AlignMethod::content_aligned_crop);
  EXPECT_EQ(outside.left, 12);
  EXPECT_EQ(outside.top, 9);
}

TEST(AlignmentDecision, BlackJpegScoresMinusInfinityEverywhere) {
  const RasterF32 scene = textured_scene(120, 90, 2);
  const RasterF32 black(80, 100, 3);
  const RasterU16 rendering = to_rgb16(scene, 1.0F);
  const AlignmentCrop content = decide_alignment(rendering, black, {});
  // A black JPEG has no edges, so no position scores above minus infinity and the first of the
  // grid, 0, 0, stands. The centre, 10, 5, is not used as a fallback.
  EXPECT_EQ(content.method, AlignMethod::content_aligned_crop);
  EXPECT_EQ(content.left, 0);
  EXPECT_EQ(content.top, 0);
  ASSERT_TRUE(content.score);
  EXPECT_EQ(*content.score, MINUS_INF);

  ExposureMetadata m;
  m.default_crop_origin = {7, 3};
  m.default_crop_size = {100, 80};
  const AlignmentCrop tagged = decide_alignment(rendering, black, m);
  // Tags that fit the JPEG need no support from the content, so the crop stands even with a score
  // of minus infinity.
  EXPECT_EQ(tagged.method, AlignMethod::dng_default_crop);
  EXPECT_EQ(tagged.left, 7);
  EXPECT_EQ(*tagged.score, MINUS_INF);
}

TEST(AlignmentDecision, TurnedRenderingIsChosenOnlyWhenItCorrelatesClearlyBetter) {
  const RasterF32 scene = textured_scene(160, 120, 9);
  const RasterF32 jpeg = jpeg_view(scene, 0, 0, 160, 120);
  const RasterU16 right = to_rgb16(scene, 0.5F);
  // A mirror is its own inverse, so right is what mirrored becomes when turned by tag 2. The two
  // can therefore play either role in the calls below.
  const RasterU16 mirrored = apply_orientation_to_rgb_linear(right.clone(), 2);

  // The rendering as decoded comes first, the turned one second, each with its own metadata.
  const OrientationChoice fixes = choose_orientation_by_alignment(mirrored, {}, right, {}, jpeg);
  EXPECT_TRUE(fixes.use_turned);
  // All sizes are equal, so the crop itself needs no search; size cannot tell the two renderings
  // apart and their correlation has to.
  EXPECT_EQ(fixes.crop.method, AlignMethod::none);
  const OrientationChoice keeps = choose_orientation_by_alignment(right, {}, mirrored, {}, jpeg);
  EXPECT_FALSE(keeps.use_turned);
  // A tie keeps the rendering as decoded.
  EXPECT_FALSE(choose_orientation_by_alignment(right, {}, right, {}, jpeg).use_turned);
  // Nothing to correlate (black JPEG): never turned.
  EXPECT_FALSE(choose_orientation_by_alignment(mirrored, {}, right, {}, RasterF32(120, 160, 3)).use_turned);
}

// Pairs written by the fixture generator: the rendering is what LibRaw would produce, the JPEG a real file.
class PreparedPair : public ::testing::Test {
 protected:
  // Tests move the rendering out and go on using truth and metadata, so anything needed from its
  // pixels must be taken before that.
  struct Pair {
    fixturegen::FixtureTruth truth;
    RasterU16 rendering;
    ExposureMetadata metadata;
  };

  // The tag goes into the metadata separately from the plan's raw_orientation, which lets a test
  // claim an orientation that the pixels do not have.
  Pair make(const std::string& stem, fixturegen::FixturePlan pair_plan, int tagged_orientation) {
    // Set before the pair is written, so it replaces whatever quality the caller's plan holds.
    pair_plan.jpeg_quality = 95;
    Pair p{fixturegen::write_fixture_pair(dir_, stem, pair_plan), {}, {}};
    // The rendering is computed from the same plan that wrote the files, so no RAW decoding takes
    // part in these tests.
    p.rendering = to_rgb16(fixturegen::expected_raw_rendering(pair_plan), 1.0F);
    p.metadata.orientation = tagged_orientation;
    p.metadata.default_crop_origin = p.truth.default_crop_origin;
    p.metadata.default_crop_size = p.truth.default_crop_size;
    return p;
  }

  // temp_ must stay declared before dir_: members are initialised in this order, and dir_ reads
  // the path from temp_.
  const glintrove::testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(PreparedPair, QuarterTurnedRawIsTurnedWithItsCropTags) {
  fixturegen::FixturePlan pair_plan;
  pair_plan.raw_orientation = 6;
  pair_plan.default_crop = fixturegen::CropTagMode::exact;
  Pair p = make("turned", pair_plan, 6);
  ASSERT_GT(p.rendering.height(), p.rendering.width());  // stored portrait, JPEG landscape
  const AlignmentResult result = prepare_aligned_inputs(std::move(p.rendering), p.truth.jpeg_path, p.metadata);
  ASSERT_EQ(result.warnings.size(), 1U);
  EXPECT_EQ(result.warnings[0], "Applied RAW orientation tag 6 to match the JPEG raster orientation.");
  EXPECT_EQ(result.crop.method, AlignMethod::dng_default_crop);
  EXPECT_EQ(result.crop.left, p.truth.aligned_crop_left);
  EXPECT_EQ(result.crop.top, p.truth.aligned_crop_top);
  // The original width is that of the rendering after the turn, the raster that left and top refer
  // to.
  EXPECT_EQ(result.crop.original_width, p.truth.aligned_width);
  EXPECT_EQ(static_cast<int>(result.rgb16().width()), p.truth.jpeg_width);
  EXPECT_EQ(static_cast<int>(result.jpeg_raster().height()), p.truth.jpeg_height);
  EXPECT_GT(*result.crop.score, 0.5);
}

TEST_F(PreparedPair, MirroredRawOfTheJpegsSizeIsTurnedBack) {
  fixturegen::FixturePlan pair_plan;
  pair_plan.raw_orientation = 2;
  // Without margins the rendering already has the JPEG's size, so the size rule has no reason to
  // turn it and the mirror shows only in the content.
  pair_plan.margins = {0, 0, 0, 0};
  Pair p = make("mirrored", pair_plan, 2);
  // Taken before the call below, which moves the rendering away.
  const RasterU16 expected = apply_orientation_to_rgb_linear(p.rendering.clone(), 2);
  const AlignmentResult result = prepare_aligned_inputs(std::move(p.rendering), p.truth.jpeg_path, p.metadata);
  ASSERT_EQ(result.warnings.size(), 1U);
  EXPECT_EQ(result.warnings[0], "Applied RAW orientation tag 2 to match the JPEG raster orientation.");
  EXPECT_EQ(result.crop.method, AlignMethod::none);
  EXPECT_FALSE(result.crop.score);
  EXPECT_TRUE(same_samples(result.rgb16(), expected));
}

TEST_F(PreparedPair, UpsideDownRawWithMarginsIsTurnedWithItsCropTags) {
  fixturegen::FixturePlan pair_plan;
  // A half turn keeps both sides, so here too the decision has to come from the content; the crop
  // tags must then be turned along with the pixels.
  pair_plan.raw_orientation = 3;
  pair_plan.default_crop = fixturegen::CropTagMode::exact;
  Pair p = make("half-turn", pair_plan, 3);
  const AlignmentResult result = prepare_aligned_inputs(std::move(p.rendering), p.truth.jpeg_path, p.metadata);
  ASSERT_EQ(result.warnings.size(), 1U);
  EXPECT_EQ(result.crop.method, AlignMethod::dng_default_crop);
  EXPECT_EQ(result.crop.left, p.truth.aligned_crop_left);
  EXPECT_EQ(result.crop.top, p.truth.aligned_crop_top);
}

TEST_F(PreparedPair, AgreeingOrWrongTagsLeaveTheRenderingAlone) {
  // Both files mirrored alike: nothing to turn.
  fixturegen::FixturePlan agree;
  // The JPEG's pixels are stored mirrored as well, so applying the RAW tag would make the
  // rendering disagree with them.
  agree.raw_orientation = 2;
  agree.jpeg_orientation = 2;
  Pair a = make("agree", agree, 2);
  AlignmentResult ra = prepare_aligned_inputs(std::move(a.rendering), a.truth.jpeg_path, a.metadata);
  EXPECT_TRUE(ra.warnings.empty());
  EXPECT_EQ(ra.crop.method, AlignMethod::content_aligned_crop);
  EXPECT_EQ(ra.crop.left, a.truth.aligned_crop_left);
  EXPECT_EQ(ra.crop.top, a.truth.aligned_crop_top);

  // The RAW claims a mirror that its pixels do not have: the unturned rendering correlates better.
  fixturegen::FixturePlan upright;
  // The plan stays upright and only the metadata says 2.
  Pair u = make("upright", upright, 2);
  AlignmentResult ru = prepare_aligned_inputs(std::move(u.rendering), u.truth.jpeg_path, u.metadata);
  EXPECT_TRUE(ru.warnings.empty());
  EXPECT_EQ(ru.crop.left, u.truth.aligned_crop_left);
  EXPECT_EQ(ru.crop.top, u.truth.aligned_crop_top);
}

TEST_F(PreparedPair, UprightRawBesideAJpegStoredTurnedIsTurnedIntoItsStorage) {
  // The RAW is tagged 1 (stored upright), the JPEG stored on its side: no RAW tag fits the rendering onto
  // the JPEG's raster, the rendering turned by the inverse of the JPEG's tag does, crop tags included.
  struct Case {
    int jpeg_orientation;
    fixturegen::CropTagMode crop;
    const char* method;
  };
  for (const Case& c : {Case{6, fixturegen::CropTagMode::exact, "dng_default_crop"},
                        Case{8, fixturegen::CropTagMode::exact, "dng_default_crop"},
                        Case{6, fixturegen::CropTagMode::absent, "content_aligned_crop"}}) {
    SCOPED_TRACE(std::to_string(c.jpeg_orientation) + " " + c.method);
    fixturegen::FixturePlan pair_plan;
    pair_plan.jpeg_orientation = c.jpeg_orientation;
    pair_plan.default_crop = c.crop;
    // The method is part of the stem because two cases share orientation 6 and would otherwise
    // write to the same files.
    Pair p = make("upright-raw-" + std::to_string(c.jpeg_orientation) + c.method, pair_plan, 1);
    ASSERT_LT(p.rendering.height(), static_cast<std::size_t>(p.truth.jpeg_height));  // the size rule cannot fit it
    const AlignmentResult result = prepare_aligned_inputs(std::move(p.rendering), p.truth.jpeg_path, p.metadata);
    EXPECT_EQ(result.warnings,
              std::vector<std::string>{"Applied inverse JPEG orientation tag " + std::to_string(c.jpeg_orientation) +
                                       " to the RAW rendering to match the JPEG raster orientation."});
    // With exact tags the turned tag must fit the JPEG; without tags the content search has to
    // find the same offset by itself.
    EXPECT_EQ(choice_name(result.crop.method), c.method);
    EXPECT_EQ(result.crop.left, p.truth.aligned_crop_left);
    EXPECT_EQ(result.crop.top, p.truth.aligned_crop_top);
    EXPECT_EQ(result.crop.original_width, p.truth.aligned_width);
    EXPECT_EQ(result.crop.original_height, p.truth.aligned_height);
    EXPECT_GT(result.crop.score.value_or(0.0), 0.5);
  }
  // Too small in either orientation: the dimension mismatch names the rendering as decoded.
  fixturegen::FixturePlan pair_plan;
  pair_plan.jpeg_orientation = 6;
  Pair p = make("upright-raw-small", pair_plan, 1);
  // The raster is 200 rows by 220 columns and is named as 220x200, not as the 200x220 that a
  // quarter turn would give.
  EXPECT_EQ(glintrove::testing::failure_text<PipelineError>(
                [&] { (void)prepare_aligned_inputs(RasterU16(200, 220, 3), p.truth.jpeg_path, p.metadata); }),
            "Dimension mismatch after decode: RAW produced 220x200, JPEG raster is " +
                std::to_string(p.truth.jpeg_width) + "x" + std::to_string(p.truth.jpeg_height) + ".");
}

TEST_F(PreparedPair, JpegOrientationIsReadFromItsExif) {
  // The upright case, the half turn and both quarter turns, each under its own stem, on small
  // frames without margins.
  for (int o : {1, 3, 6, 8}) {
    fixturegen::FixturePlan pair_plan;
    pair_plan.raw_width = 64;
    pair_plan.raw_height = 48;
    pair_plan.margins = {0, 0, 0, 0};
    pair_plan.jpeg_orientation = o;
    const auto truth = fixturegen::write_fixture_pair(dir_, "o" + std::to_string(o), pair_plan);
    EXPECT_EQ(read_jpeg_orientation(truth.jpeg_path), o);
  }
  fixturegen::FixturePlan bare;
  bare.raw_width = 64;
  bare.raw_height = 48;
  bare.write_exif = false;
  // The pixels are stored turned but no EXIF records it, so the reader has nothing to go by and
  // must report 1, upright.
  bare.jpeg_orientation = 6;
  EXPECT_EQ(read_jpeg_orientation(fixturegen::write_fixture_pair(dir_, "bare", bare).jpeg_path), 1);
}

}  // namespace
}  // namespace glintrove::pipeline
