#pragma once
// The sRGB transfer function (IEC 61966-2-1) in 32-bit float arithmetic.

#include <array>

#include "glintrove/imaging/raster.h"

namespace glintrove::imaging {

// Encoded sRGB value to linear light: v <= 0.04045 gives v / 12.92, else ((v + 0.055) / 1.055)^2.4.
// Works on any float (values outside 0..1 follow the same two formulas).
[[nodiscard]] float srgb_to_linear(float encoded);
// Linear light to encoded sRGB, the inverse: v <= 0.0031308 gives 12.92 v, else 1.055 v^(1/2.4) - 0.055.
[[nodiscard]] float linear_to_srgb(float linear);
// srgb_to_linear(code / 255.0f) for every 8-bit code, bit-identical to computing it per sample.
[[nodiscard]] const std::array<float, 256>& srgb_u8_to_linear_table();
// An 8-bit sRGB raster (any channel count) in linear light, sample by sample through the table.
[[nodiscard]] RasterF32 srgb_u8_to_linear(const RasterU8& encoded);

}  // namespace glintrove::imaging
