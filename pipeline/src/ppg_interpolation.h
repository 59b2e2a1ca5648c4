#pragma once
// LibRaw's PPG demosaic (patterned pixel grouping) of a Bayer image, sample for sample, in one pass over the
// image instead of LibRaw's three and in vector lanes: the CFA samples of a band of rows are copied into
// planes, the green of every pixel is computed from them, then the missing red and blue.
//
// With a standard Bayer pattern (each row alternates green with one other colour, red and blue rows
// alternate, and so do the green columns) every one of PPG's three steps reads only the CFA samples, the
// greens of the first step and, at the image's 3-pixel border, what LibRaw's border interpolation put there;
// so the steps can run row by row, band by band, without changing a sample.

#include <cstddef>

#include "raw_pixel_loops.h"

namespace glintrove::pipeline::detail {

// LibRaw's colour of sensor position (row, col) under its `filters` word (0 red, 1 green, 2 blue, 3 the
// second green).
[[nodiscard]] constexpr unsigned filter_colour(unsigned filters, std::size_t row, std::size_t col) {
  return filters >> ((((row << 1) & 14) | (col & 1)) << 1) & 3;
}

// Whether `filters` is a standard Bayer pattern of three colours (as LibRaw's filters are after its
// pre-interpolation step, the second green folded into green).
[[nodiscard]] bool standard_bayer_pattern(unsigned filters);

// Whether ppg_interpolate_interior serves an image of this size and pattern.
[[nodiscard]] bool ppg_interpolation_applies(unsigned filters, std::size_t height, std::size_t width);

// PPG's three steps over the image inside its 3-pixel border (which LibRaw's border_interpolate(3) has filled
// before), as LibRaw's ppg_interpolate leaves them. Requires ppg_interpolation_applies.
void ppg_interpolate_interior(RawPixel* image, std::size_t height, std::size_t width, unsigned filters);

}  // namespace glintrove::pipeline::detail
