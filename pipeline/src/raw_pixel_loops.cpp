#include "raw_pixel_loops.h"

#include <cstring>

#include "glintrove/imaging/row_bands.h"

namespace glintrove::pipeline::detail {

namespace {

// One pixel's four samples in the lanes of one register (SSE2, the build's baseline).
using Lanes = float __attribute__((vector_size(16)));
using IntLanes = std::int32_t __attribute__((vector_size(16)));
using UintLanes = std::uint32_t __attribute__((vector_size(16)));

using SampleLanes = std::uint16_t __attribute__((vector_size(8)));

IntLanes load_pixel(const RawPixel& pixel) {
  SampleLanes samples;
  std::memcpy(&samples, pixel, sizeof(samples));
  return __builtin_convertvector(samples, IntLanes);
}

// clip(int(p)) to [0, 65535] as LibRaw's loops compute it on x86: the conversion truncates, and a value
// beyond int's range (or NaN) converts to INT_MIN, which clips to 0.
IntLanes clip_truncated(Lanes p) {
  const Lanes zero{};
  const Lanes top{65535.0F, 65535.0F, 65535.0F, 65535.0F};
  const Lanes int_limit{2147483648.0F, 2147483648.0F, 2147483648.0F, 2147483648.0F};
  const IntLanes in_range = (p >= zero) & (p < int_limit);  // false for NaN and for negatives
  const Lanes held = in_range ? (p < top ? p : top) : zero;
  return __builtin_convertvector(held, IntLanes);  // exact: held is in [0, 65535]
}

template <typename Pixel>
void for_each_pixel_band(RawPixel* pixels, std::size_t rows, std::size_t width, Pixel&& pixel) {
  const std::size_t work_per_row = width * 4;
  imaging::for_each_row_band(rows, imaging::rows_per_band(work_per_row), work_per_row,
                             [&](std::size_t begin, std::size_t end) {
                               RawPixel* const last = pixels + end * width;
                               for (RawPixel* p = pixels + begin * width; p != last; ++p) pixel(*p);
                             });
}

void store_pixel(RawPixel& pixel, IntLanes values) {
  for (std::size_t c = 0; c < 4; ++c) pixel[c] = static_cast<std::uint16_t>(values[c]);
}

}  // namespace

void scale_raw_pixels(RawPixel* pixels, std::size_t rows, std::size_t width, const std::array<std::uint32_t, 4>& black,
                      const std::array<float, 4>& scale) {
  const UintLanes black_lanes{black[0], black[1], black[2], black[3]};
  const Lanes scale_lanes{scale[0], scale[1], scale[2], scale[3]};
  for_each_pixel_band(pixels, rows, width, [&](RawPixel& pixel) {
    const IntLanes samples = load_pixel(pixel);
    // The difference wraps as LibRaw's int minus unsigned does (GCC converts lanes modulo 2^32).
    const IntLanes above_black =
        __builtin_convertvector(__builtin_convertvector(samples, UintLanes) - black_lanes, IntLanes);
    const IntLanes scaled = clip_truncated(__builtin_convertvector(above_black, Lanes) * scale_lanes);
    store_pixel(pixel, scaled & (samples != IntLanes{}));
  });
}

void convert_raw_pixels_to_rgb(RawPixel* pixels, std::size_t rows, std::size_t width, const float (&out_cam)[3][4]) {
  // Column k of the matrix in the lanes of one register; lane 3 gives nothing.
  std::array<Lanes, 3> column{};
  for (std::size_t k = 0; k < 3; ++k) column[k] = Lanes{out_cam[0][k], out_cam[1][k], out_cam[2][k], 0.0F};
  for_each_pixel_band(pixels, rows, width, [&](RawPixel& pixel) {
    const auto s0 = static_cast<float>(pixel[0]);
    const auto s1 = static_cast<float>(pixel[1]);
    const auto s2 = static_cast<float>(pixel[2]);
    // The products are added in LibRaw's order; the build makes no fused multiply-add of them (the
    // baseline has none, and this file is compiled with -ffp-contract=off).
    const Lanes rgb = column[0] * s0 + column[1] * s1 + column[2] * s2;
    IntLanes out = clip_truncated(rgb);
    out[3] = pixel[3];
    store_pixel(pixel, out);
  });
}

}  // namespace glintrove::pipeline::detail
