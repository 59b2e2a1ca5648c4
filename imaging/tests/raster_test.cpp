#include "glintrove/imaging/raster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "glintrove/imaging/sample_buffer.h"

namespace glintrove::imaging {
namespace {

// New rasters are zeroed whether their memory is fresh or was used and freed before; large ones (huge-page
// aligned) and small ones alike.
TEST(Raster, NewRastersAreZeroedAlsoInReusedMemory) {
  memory::keep_freed_memory_for_reuse();
  for (const std::size_t rows : {std::size_t{3}, std::size_t{1500}}) {  // 36 bytes a row: below and above 4 MiB
    SCOPED_TRACE(rows);
    for (int round = 0; round < 3; ++round) {
      RasterF32 raster(rows, 3000, 3);
      ASSERT_TRUE(std::ranges::all_of(raster.data(), [](float v) { return v == 0.0F; }));
      std::ranges::fill(raster.data(), 7.5F);
    }
  }
}

TEST(Raster, CloneCropMoveAndRelease) {
  RasterU16 raster(4, 5, 3);
  std::iota(raster.data().begin(), raster.data().end(), std::uint16_t{0});
  const RasterU16 copy = raster.clone();
  raster.data()[0] = 999;
  EXPECT_EQ(copy.data()[0], 0);  // a deep copy

  raster.crop_in_place(1, 2, 2, 3);  // rows 1-2, columns 2-4
  ASSERT_EQ(raster.height(), 2U);
  ASSERT_EQ(raster.width(), 3U);
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(raster.at(r, c, k), copy.at(r + 1, c + 2, k));
    }
  }
  EXPECT_THROW(raster.crop_in_place(1, 0, 2, 3), std::out_of_range);

  RasterU16 moved = std::move(raster);
  EXPECT_EQ(moved.pixel_count(), 6U);
  EXPECT_TRUE(raster.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is part of the contract
  moved.release();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.height(), 0U);
}

// An adopted buffer stays where its owner put it and goes back to the owner exactly once, however the
// raster holding it ends.
TEST(Raster, AdoptedSamplesGoBackToTheirOwnerOnce) {
  struct Owner {
    std::vector<std::uint16_t> samples = std::vector<std::uint16_t>(12);
    int releases = 0;
  };
  const auto adopted = [](Owner& owner) {
    return SampleBuffer<std::uint16_t>::adopt(owner.samples.data(), owner.samples.size(), &owner,
                                              [](void* o) noexcept { ++static_cast<Owner*>(o)->releases; });
  };
  const struct {
    std::string name;
    std::function<void(Owner&)> run;
  } cases[] = {
      {"destroyed",
       [&](Owner& o) {
         const RasterU16 raster = RasterU16::adopt(2, 2, 3, adopted(o));
         EXPECT_EQ(raster.data().data(), o.samples.data());  // no copy
         EXPECT_EQ(o.releases, 0);
       }},
      {"released twice",
       [&](Owner& o) {
         RasterU16 raster = RasterU16::adopt(2, 2, 3, adopted(o));
         raster.release();
         EXPECT_EQ(o.releases, 1);
         raster.release();
       }},
      {"cropped, moved and destroyed",
       [&](Owner& o) {
         RasterU16 raster = RasterU16::adopt(2, 2, 3, adopted(o));
         raster.crop_in_place(1, 0, 1, 2);
         RasterU16 moved = std::move(raster);
         raster = RasterU16(1, 1, 3);  // NOLINT(bugprone-use-after-move): reusing the moved-from raster
         EXPECT_EQ(moved.data().data(), o.samples.data());
         EXPECT_EQ(o.releases, 0);
       }},
      {"assigned over",
       [&](Owner& o) {
         RasterU16 raster = RasterU16::adopt(2, 2, 3, adopted(o));
         raster = RasterU16(1, 1, 3);
         EXPECT_EQ(o.releases, 1);
       }},
      {"wrong size",
       [&](Owner& o) { EXPECT_THROW((void)RasterU16::adopt(2, 2, 2, adopted(o)), std::invalid_argument); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owner owner;
    c.run(owner);
    EXPECT_EQ(owner.releases, 1);
  }
}

}  // namespace
}  // namespace glintrove::imaging
