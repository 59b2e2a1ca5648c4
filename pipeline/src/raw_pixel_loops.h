#pragma once
// Two per-pixel passes of LibRaw's processing that LibRaw itself runs on one thread, over its image of
// four 16-bit samples a pixel: the colour scaling (black level off, white balance, range to 16 bits) and
// the conversion from camera colours to the output primaries. These run in row bands on the cores this
// process may use and give LibRaw's own samples bit for bit (the same float operations in the same order,
// and the same result where LibRaw's float-to-int conversion leaves int's range: x86 gives INT_MIN there,
// which clips to 0).

#include <array>
#include <cstddef>
#include <cstdint>

namespace glintrove::pipeline::detail {

using RawPixel = std::uint16_t[4];

// LibRaw's scaling without a black-level pattern: every non-zero sample s of channel c becomes
// clip(int((s - black[c]) * scale[c])) with clip to [0, 65535]; zeros stay 0. `pixels` holds rows x width
// pixels.
void scale_raw_pixels(RawPixel* pixels, std::size_t rows, std::size_t width, const std::array<std::uint32_t, 4>& black,
                      const std::array<float, 4>& scale);

// LibRaw's conversion of three-colour pixels: channel k of each pixel becomes
// clip(int(out_cam[k][0] * s0 + out_cam[k][1] * s1 + out_cam[k][2] * s2)) for k < 3, added left to right;
// the fourth sample stays as it is. LibRaw's histogram of the result is not counted (it serves only its
// automatic brightening). `pixels` holds rows x width pixels.
void convert_raw_pixels_to_rgb(RawPixel* pixels, std::size_t rows, std::size_t width, const float (&out_cam)[3][4]);

}  // namespace glintrove::pipeline::detail
