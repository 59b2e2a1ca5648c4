#include "glintrove/imaging/orientation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "glintrove/imaging/jpeg_codec.h"

namespace glintrove::imaging {
namespace {

// Input of 2 rows x 3 columns, two channels; pixel (r, c) holds (10 r + c, 100 + 10 r + c).
RasterF32 small_input() {
  RasterF32 in(2, 3, 2);
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      in.at(r, c, 0) = float(10 * r + c);
      in.at(r, c, 1) = float(100 + 10 * r + c);
    }
  }
  return in;
}

TEST(Orientation, EveryValueMapsPixelsAsEXIFPrescribes) {
  // Expected first channels, row by row, written out by hand from the EXIF definitions.
  struct Case {
    int orientation;
    std::size_t height, width;
    std::vector<float> values;
  };
  const std::vector<Case> cases{
      {1, 2, 3, {0, 1, 2, 10, 11, 12}}, {2, 2, 3, {2, 1, 0, 12, 11, 10}}, {3, 2, 3, {12, 11, 10, 2, 1, 0}},
      {4, 2, 3, {10, 11, 12, 0, 1, 2}}, {5, 3, 2, {0, 10, 1, 11, 2, 12}}, {6, 3, 2, {10, 0, 11, 1, 12, 2}},
      {7, 3, 2, {12, 2, 11, 1, 10, 0}}, {8, 3, 2, {2, 12, 1, 11, 0, 10}}, {0, 2, 3, {0, 1, 2, 10, 11, 12}},
      {9, 2, 3, {0, 1, 2, 10, 11, 12}},
  };
  const RasterF32 in = small_input();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    const RasterF32 out = apply_exif_orientation(in, c.orientation);
    ASSERT_EQ(out.height(), c.height);
    ASSERT_EQ(out.width(), c.width);
    ASSERT_EQ(out.channels(), 2u);
    EXPECT_EQ((oriented_size({2, 3}, c.orientation)), (RasterSize{c.height, c.width}));
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(out.data()[2 * i], c.values[i]) << i;
      EXPECT_EQ(out.data()[2 * i + 1], c.values[i] + 100) << i;  // channels travel together
    }
  }
}

TEST(Orientation, InverseUndoesEveryOrientation) {
  const std::vector<int> expected{1, 1, 2, 3, 4, 5, 8, 7, 6, 1};
  RasterU16 in(5, 7, 3);
  for (std::size_t i = 0; i < in.data().size(); ++i) in.data()[i] = static_cast<std::uint16_t>(i);
  for (int o = 0; o <= 9; ++o) {
    SCOPED_TRACE(o);
    EXPECT_EQ(inverse_exif_orientation(o), expected[static_cast<std::size_t>(o)]);
    const RasterU16 back = apply_exif_orientation(apply_exif_orientation(in, o), inverse_exif_orientation(o));
    ASSERT_EQ(back.height(), in.height());
    EXPECT_TRUE(std::equal(back.data().begin(), back.data().end(), in.data().begin()));
  }
}

TEST(Orientation, PointTransformFollowsThePixels) {
  // The pixel whose top-left corner is (x, y) in the unturned raster covers the unit square there; the
  // transformed square's smallest corner must be where the turned raster holds that pixel.
  RasterU8 in(4, 6, 1);
  for (std::size_t i = 0; i < in.data().size(); ++i) in.data()[i] = static_cast<std::uint8_t>(i);
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    const RasterU8 out = apply_exif_orientation(in, o);
    for (std::int64_t y = 0; y < 4; ++y) {
      for (std::int64_t x = 0; x < 6; ++x) {
        const EdgePoint a = orient_point({x, y}, o, 6, 4);
        const EdgePoint b = orient_point({x + 1, y + 1}, o, 6, 4);
        const auto ox = static_cast<std::size_t>(std::min(a.x, b.x));
        const auto oy = static_cast<std::size_t>(std::min(a.y, b.y));
        EXPECT_EQ(out.at(oy, ox, 0), in.at(std::size_t(y), std::size_t(x), 0));
      }
    }
  }
}

TEST(Orientation, HopperFixturesTurnUprightToTheSamePicture) {
  // hopper_orientation_N.jpg store the same picture so that orientation N makes it upright; each was
  // compressed separately, so compare with a tolerance.
  const std::string dir = GLINTROVE_FIXTURES_DIR "/jpeg/";
  const RasterU8 reference = apply_exif_orientation(decode_jpeg_file(dir + "hopper_orientation_2.jpg").rgb, 2);
  for (int o = 3; o <= 8; ++o) {
    SCOPED_TRACE(o);
    const RasterU8 upright =
        apply_exif_orientation(decode_jpeg_file(dir + "hopper_orientation_" + std::to_string(o) + ".jpg").rgb, o);
    ASSERT_EQ(upright.height(), reference.height());
    ASSERT_EQ(upright.width(), reference.width());
    double total = 0;
    for (std::size_t i = 0; i < upright.data().size(); ++i) {
      total += std::abs(int(upright.data()[i]) - int(reference.data()[i]));
    }
    EXPECT_LT(total / double(upright.data().size()), 4.0);
  }
}

}  // namespace
}  // namespace glintrove::imaging
