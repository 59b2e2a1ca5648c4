#pragma once
// Separable Lanczos-3 resampling to an exact size. When reducing, the filter is widened by the reduction
// factor so that it covers each output pixel's whole footprint (no aliasing); near the borders the
// weights that fall inside the image are renormalised. Pixel centres are aligned ((x + 0.5) * scale).

#include <cstddef>

#include "glintrove/imaging/raster.h"

namespace glintrove::imaging {

// Resampled float raster of `width` x `height`, any channel count, no clamping (ringing may leave values
// slightly outside the input range). A raster already at that size comes back as an unchanged copy.
// Throws std::invalid_argument for an empty source or a zero target size.
[[nodiscard]] RasterF32 resample_lanczos3(const RasterF32& source, std::size_t width, std::size_t height);

// The same for 8-bit samples: filtered in float, then rounded to nearest and clamped to 0..255.
[[nodiscard]] RasterU8 resample_lanczos3(const RasterU8& source, std::size_t width, std::size_t height);

}  // namespace glintrove::imaging
