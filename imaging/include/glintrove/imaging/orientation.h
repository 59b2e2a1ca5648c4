#pragma once
// EXIF orientation (TIFF tag 274): the transforms that turn a stored raster upright for display.
// 1 upright, 2 mirror left-right, 3 turn 180°, 4 mirror top-bottom, 5 transpose, 6 turn 90° clockwise,
// 7 transverse, 8 turn 90° counter-clockwise. Any other value is treated as 1.

#include <cstddef>
#include <cstdint>

#include "glintrove/imaging/raster.h"

namespace glintrove::imaging {

struct RasterSize {
  std::size_t height = 0;
  std::size_t width = 0;
  bool operator==(const RasterSize&) const = default;
};

// The raster turned as `orientation` prescribes for display; any channel count. Orientation 1 (or an
// invalid value) gives a copy. Instantiated for uint8_t, uint16_t and float.
template <typename T>
[[nodiscard]] Raster<T> apply_exif_orientation(const Raster<T>& raster, int orientation);

// The orientation that undoes `orientation`: 6 and 8 swap, 1 to 5 and 7 are their own inverse, any other
// value gives 1.
[[nodiscard]] int inverse_exif_orientation(int orientation);

// Size of a raster of `size` after apply_exif_orientation (5 to 8 swap height and width).
[[nodiscard]] RasterSize oriented_size(RasterSize size, int orientation);

struct EdgePoint {
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const EdgePoint&) const = default;
};

// Maps a point on pixel edges (x right, y down, (0,0) the top-left corner) of the unturned raster of
// `width` x `height` to the same place in the raster turned by apply_exif_orientation.
[[nodiscard]] EdgePoint orient_point(EdgePoint point, int orientation, std::int64_t width, std::int64_t height);

}  // namespace glintrove::imaging
