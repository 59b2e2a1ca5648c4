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

// The medians of the measured log2 ratios over all pixels, the centre region and the rest (the edge).
struct RatioMedians {
  std::size_t all_count = 0;
  std::size_t center_count = 0;
  std::size_t edge_count = 0;
  double all = 0.0;  // each median is meaningful only when its count is above 0
  double center = 0.0;
  double edge = 0.0;
};
// Over the pixels of the mask whose lumas are both finite and above the floor.
[[nodiscard]] RatioMedians ratio_medians_in_mask(const imaging::RasterF32& hdr_luma,
                                                 const imaging::RasterF32& jpeg_luma, const imaging::RasterU8& mask);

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
