#include "glintrove/pipeline/lens_corrections.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

namespace glintrove::pipeline {
namespace {

using imaging::DngOpcode;
using imaging::DngOpcodeList;
using imaging::GainMapOpcode;
using imaging::OpcodeStage;
using imaging::VignetteRadialOpcode;
using imaging::WarpRectilinearOpcode;

DngOpcodeList list_of(OpcodeStage stage, std::vector<imaging::DngOpcodeParameters> parameters) {
  DngOpcodeList list;
  list.stage = stage;
  for (auto& p : parameters) {
    const std::uint32_t id = std::holds_alternative<GainMapOpcode>(p) ? imaging::dng_opcode_id::GAIN_MAP
                             : std::holds_alternative<VignetteRadialOpcode>(p)
                                 ? imaging::dng_opcode_id::FIX_VIGNETTE_RADIAL
                                 : imaging::dng_opcode_id::WARP_RECTILINEAR;
    list.opcodes.push_back(DngOpcode{id, 0, std::move(p)});
  }
  return list;
}

// A 2 x 2 grid over the whole image with gains 1 2 / 3 4, for the Bayer phase of odd rows and even columns.
GainMapOpcode phase_gain_map(std::uint32_t width, std::uint32_t height) {
  GainMapOpcode g;
  g.top = 1;
  g.left = 0;
  g.bottom = height;
  g.right = width;
  g.row_pitch = 2;
  g.col_pitch = 2;
  g.points_v = 2;
  g.points_h = 2;
  g.spacing_v = 1.0;
  g.spacing_h = 1.0;
  g.gains = {1.0F, 2.0F, 3.0F, 4.0F};
  return g;
}

TEST(RawGainMap, ScalesOnePhaseAboveBlackBilinearlyOverPixelCentres) {
  constexpr std::size_t W = 8;
  constexpr std::size_t H = 6;
  std::vector<std::uint16_t> data(W * H, 500);
  data[3 * W + 6] = 90;  // below black: left alone
  RawSamples s;
  s.data = data.data();
  s.width = W;
  s.height = H;
  s.row_stride = W;
  s.black.assign(RawSamples::BLACK_PERIOD * RawSamples::BLACK_PERIOD, 100.0F);
  s.white = 1000.0F;
  LensCorrectionLog log;
  apply_raw_opcode_list(list_of(OpcodeStage::list2, {phase_gain_map(W, H)}), s, log);

  // Row 1, column 0: relative centre (1.5 / 6, 0.5 / 8) = (0.25, 0.0625), so the gain is
  // 1 + 0.0625 * (2 - 1) + 0.25 * (3 - 1) = 1.5625 and the value 100 + 400 * 1.5625 = 725.
  EXPECT_EQ(data[1 * W + 0], 725);
  // Row 3, column 2: centre (0.5833, 0.3125): gain 1 + 0.3125 + 2 * 0.5833 = 2.479, 100 + 400 * 2.479 = 1092
  // clipped at white.
  EXPECT_EQ(data[3 * W + 2], 1000);
  // Row 1, column 4: centre (0.25, 0.5625): gain 1 + 0.5625 + 0.5 = 2.0625, 100 + 825 = 925.
  EXPECT_EQ(data[1 * W + 4], 925);
  EXPECT_EQ(data[3 * W + 6], 90);
  // The other phases are untouched.
  for (std::size_t row = 0; row < H; ++row) {
    for (std::size_t col = 0; col < W; ++col) {
      if (row % 2 == 1 && col % 2 == 0) continue;
      EXPECT_EQ(data[row * W + col], 500) << row << "," << col;
    }
  }
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{"Applied the lens corrections the DNG carries: OpcodeList2 GainMap."});
}

TEST(RawGainMap, GridLargerThanTheImageIsRefusedWhole) {
  std::vector<std::uint16_t> data(16, 500);
  RawSamples s;
  s.data = data.data();
  s.width = 4;
  s.height = 4;
  s.row_stride = 4;
  GainMapOpcode fine = phase_gain_map(4, 4);
  GainMapOpcode huge = phase_gain_map(4, 4);
  huge.points_v = 5;
  huge.gains.assign(10, 2.0F);
  LensCorrectionLog log;
  apply_raw_opcode_list(list_of(OpcodeStage::list2, {fine, huge}), s, log);
  EXPECT_EQ(data, std::vector<std::uint16_t>(16, 500));
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{"DNG OpcodeList2 is malformed (a GainMap grid of 2 x 5 points is larger than the "
                                     "4 x 4 image); none of its lens corrections are applied."});
}

TEST(RawCorrections, WarpOfMosaicDataIsNamedAndLeftOut) {
  std::vector<std::uint16_t> data(16, 500);
  RawSamples s{data.data(), 4, 4, 1, 1, 4, {}, 65535.0F};
  WarpRectilinearOpcode warp;
  warp.planes.resize(1);
  warp.planes[0].kr[1] = -0.1;
  LensCorrectionLog log;
  apply_raw_opcode_list(list_of(OpcodeStage::list2, {warp}), s, log);
  EXPECT_EQ(data, std::vector<std::uint16_t>(16, 500));
  EXPECT_EQ(log.warnings(), std::vector<std::string>{"DNG OpcodeList2: WarpRectilinear on mosaic raw data is not "
                                                     "applied; the rendering goes on without it."});
}

// Channel 0 holds 1000 x column and channel 1 1000 x row: bilinear sampling of these ramps reads the source
// position back exactly.
imaging::RasterU16 ramps(std::size_t width, std::size_t height) {
  imaging::RasterU16 r(height, width, 3);
  for (std::size_t row = 0; row < height; ++row) {
    for (std::size_t col = 0; col < width; ++col) {
      r.at(row, col, 0) = static_cast<std::uint16_t>(1000 * col);
      r.at(row, col, 1) = static_cast<std::uint16_t>(1000 * row);
      r.at(row, col, 2) = 7;
    }
  }
  return r;
}

TEST(RenderedWarp, TakesEachPixelFromTheRadialAndTangentialSourcePosition) {
  // 10 x 10 with the centre at (5, 5) (pixel indices as positions, the centre on the edge scale) and
  // m = |(5, 5)| = 7.0711; kr1 = -0.15, kt0 = 0.02, kt1 = 0.01.
  // Pixel (row 5, col 9): dx = 4 / m, dy = 0, r^2 = 0.32, f = 1 - 0.15 r^2 = 0.952;
  //   x = 5 + 4 f + m kt1 (r^2 + 2 dx^2) = 5 + 3.808 + 7.0711 * 0.01 * 0.96 = 8.8759,
  //   y = 5 + m (kt0 (r^2 + 2 dy^2) + 2 kt1 dx dy) = 5 + 7.0711 * 0.02 * 0.32 = 5.0453.
  // Pixel (row 9, col 5): dx = 0, dy = 4 / m;
  //   x = 5 + m (2 kt0 dx dy + kt1 (r^2 + 2 dx^2)) = 5 + 7.0711 * 0.01 * 0.32 = 5.0226,
  //   y = 5 + 4 f + m kt0 (r^2 + 2 dy^2) = 5 + 3.808 + 7.0711 * 0.02 * 0.96 = 8.9438.
  imaging::RasterU16 rendering = ramps(10, 10);
  WarpRectilinearOpcode warp;
  warp.planes.resize(1);
  warp.planes[0].kr = {1.0, -0.15, 0.0, 0.0};
  warp.planes[0].kt = {0.02, 0.01};
  LensCorrectionLog log;
  apply_rendered_opcode_list(list_of(OpcodeStage::list3, {warp}), rendering, log);
  ASSERT_EQ(rendering.width(), 10U);
  ASSERT_EQ(rendering.height(), 10U);
  EXPECT_NEAR(rendering.at(5, 9, 0), 8876, 1);
  EXPECT_NEAR(rendering.at(5, 9, 1), 5045, 1);
  EXPECT_NEAR(rendering.at(9, 5, 0), 5023, 1);
  EXPECT_NEAR(rendering.at(9, 5, 1), 8944, 1);
  EXPECT_EQ(rendering.at(9, 5, 2), 7);
  // The centre stays where it is.
  EXPECT_EQ(rendering.at(5, 5, 0), 5000);
  EXPECT_EQ(rendering.at(5, 5, 1), 5000);
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{"Applied the lens corrections the DNG carries: OpcodeList3 WarpRectilinear."});
}

TEST(RenderedWarp, PerPlaneCoefficientsMoveEachChannelOnItsOwn) {
  // Lateral chromatic aberration: plane 0 scaled about the centre by kr0 = 0.5, plane 1 left alone.
  imaging::RasterU16 rendering = ramps(10, 10);
  WarpRectilinearOpcode warp;
  warp.planes.resize(3);
  warp.planes[0].kr = {0.5, 0.0, 0.0, 0.0};
  LensCorrectionLog log;
  apply_rendered_opcode_list(list_of(OpcodeStage::list3, {warp}), rendering, log);
  EXPECT_EQ(rendering.at(2, 9, 0), 7000);  // x = 5 + 0.5 * 4
  EXPECT_EQ(rendering.at(2, 9, 1), 2000);  // channel 1 unwarped
}

// Finite coefficients far outside any lens's overflow the positions to infinity and NaN (a crafted or
// damaged DNG): every pixel is still taken from inside the image.
TEST(RenderedWarp, OverflowingCoefficientsTakeEveryPixelFromInsideTheImage) {
  for (const auto& [kr, kt] : std::vector<std::pair<std::array<double, 4>, std::array<double, 2>>>{
           {{1e300, -1e300, 0.0, 0.0}, {0.0, 0.0}},
           {{1.0, 0.0, 0.0, 0.0}, {-1e39, 1e39}},
           {{-1e39, 0.0, 1e39, -1e39}, {1e39, 0.0}},
       }) {
    imaging::RasterU16 rendering = ramps(10, 10);
    WarpRectilinearOpcode warp;
    warp.planes.resize(1);
    warp.planes[0].kr = kr;
    warp.planes[0].kt = kt;
    LensCorrectionLog log;
    apply_rendered_opcode_list(list_of(OpcodeStage::list3, {warp}), rendering, log);
    for (std::size_t row = 0; row < 10; ++row) {
      for (std::size_t col = 0; col < 10; ++col) {
        EXPECT_LE(rendering.at(row, col, 0), 9000) << kr[0];
        EXPECT_LE(rendering.at(row, col, 1), 9000) << kr[0];
        EXPECT_EQ(rendering.at(row, col, 2), 7) << kr[0];
      }
    }
  }
}

TEST(RenderedVignette, GainGrowsWithTheSquaredRadius) {
  imaging::RasterU16 rendering(10, 10, 3);
  std::fill(rendering.data().begin(), rendering.data().end(), std::uint16_t{10000});
  VignetteRadialOpcode v;
  v.k = {1.0, 0.0, 0.0, 0.0, 0.0};
  LensCorrectionLog log;
  apply_rendered_opcode_list(list_of(OpcodeStage::list3, {v}), rendering, log);
  // Corner pixel centre (0.5, 0.5): r^2 = 2 * 4.5^2 / 50 = 0.81, gain 1.81.
  EXPECT_EQ(rendering.at(0, 0, 1), 18100);
  EXPECT_EQ(rendering.at(9, 9, 2), 18100);
  // Next to the centre, pixel centre (5.5, 5.5): r^2 = 0.01.
  EXPECT_EQ(rendering.at(5, 5, 0), 10100);
}

TEST(LensCorrectionLog, NamesOnlyCorrectionsThatChangedSomething) {
  imaging::RasterU16 rendering = ramps(8, 8);
  const imaging::RasterU16 before = rendering.clone();
  GainMapOpcode unity = phase_gain_map(8, 8);
  unity.gains.assign(4, 1.0F);
  GainMapOpcode outside = phase_gain_map(8, 8);
  outside.top = 20;
  outside.bottom = 30;
  WarpRectilinearOpcode identity;
  identity.planes.resize(1);
  VignetteRadialOpcode flat;
  LensCorrectionLog log;
  apply_rendered_opcode_list(list_of(OpcodeStage::list3, {unity, outside, identity, flat}), rendering, log);
  EXPECT_TRUE(log.warnings().empty());
  EXPECT_TRUE(std::equal(before.data().begin(), before.data().end(), rendering.data().begin()));

  GainMapOpcode real = phase_gain_map(8, 8);
  apply_rendered_opcode_list(list_of(OpcodeStage::list3, {real, real}), rendering, log);
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{"Applied the lens corrections the DNG carries: OpcodeList3 GainMap x2."});
}

}  // namespace
}  // namespace glintrove::pipeline
