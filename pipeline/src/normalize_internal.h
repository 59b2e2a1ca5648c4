#pragma once
// The steps of exposure normalization that the public header does not show, for its tests.

#include <cstddef>
#include <string>
#include <vector>

#include "glintrove/imaging/raster.h"
#include "glintrove/pipeline/normalize.h"

namespace glintrove::pipeline {

namespace detail {

struct MidtoneMask {
  imaging::RasterU8 mask;  // 1 inside the midtone band
  double percentile_99 = 0.0;
  std::size_t count = 0;
};
[[nodiscard]] MidtoneMask build_midtone_mask(const imaging::RasterF32& jpeg_luma);

// The centred region of CENTER_WEIGHT_FRACTION of the image's width and height.
struct CenterRegion {
  std::size_t left = 0;
  std::size_t top = 0;
  std::size_t width = 0;
  std::size_t height = 0;
};
[[nodiscard]] CenterRegion build_center_weight_mask(std::size_t height, std::size_t width);

struct OffsetEstimate {
  double offset_ev = 0.0;
  std::size_t count = 0;
};
[[nodiscard]] OffsetEstimate compute_midtone_offset_ev(const imaging::RasterF32& hdr_luma,
                                                       const imaging::RasterF32& jpeg_luma,
                                                       const imaging::RasterU8& mask);

struct OffsetSelection {
  double offset_ev = 0.0;
  std::size_t count = 0;
  std::vector<std::string> warnings;
};
[[nodiscard]] OffsetSelection select_normalization_offset_ev(const imaging::RasterF32& hdr_luma,
                                                             const imaging::RasterF32& jpeg_luma,
                                                             const imaging::RasterU8& mask);

}  // namespace detail

}  // namespace glintrove::pipeline
