#pragma once
// Pieces shared by the alignment sources that the public header does not show.

#include <array>
#include <cstddef>
#include <string>

#include "glintrove/imaging/raster.h"

namespace glintrove::pipeline::detail {

// Orientations 5 to 8 exchange width and height.
[[nodiscard]] bool orientation_swaps_axes(int orientation);
// A position on pixel edges of the unturned width x height raster, in the raster turned by `orientation`.
[[nodiscard]] std::array<long long, 2> transform_point(long long x, long long y, int orientation, long long width,
                                                       long long height);
// (left, top, width, height) of the rectangle's four transformed corners.
[[nodiscard]] std::array<long long, 4> transform_rect(long long left, long long top, long long width, long long height,
                                                      int orientation, long long image_width, long long image_height);

[[nodiscard]] bool can_contain(std::size_t height, std::size_t width, const imaging::RasterF32& jpeg_raster);
[[nodiscard]] std::string raw_orientation_warning(int orientation);

}  // namespace glintrove::pipeline::detail
