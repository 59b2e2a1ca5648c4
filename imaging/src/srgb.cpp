/*
 * Converts between sRGB-encoded and linear values, for single floats or, through a 256-entry
 * table, for a whole 8-bit raster.
 */
#include "glintrove/imaging/srgb.h"

#include <cmath>

namespace glintrove::imaging {

float srgb_to_linear(float encoded) {
  if (encoded <= 0.04045f) return encoded / 12.92f;
  return std::pow((encoded + 0.055f) / 1.055f, 2.4f);
}

float linear_to_srgb(float linear) {
  if (linear <= 0.0031308f) return linear * 12.92f;
  return 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
}

// Built once on first use, even when threads race for it, then shared read-only.
const std::array<float, 256>& srgb_u8_to_linear_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    // Codes 0 to 10 take the linear segment (10 / 255 is about 0.039), higher ones the power
    // curve.
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = srgb_to_linear(static_cast<float>(i) / 255.0f);
    return t;
  }();
  return table;
}

RasterF32 srgb_u8_to_linear(const RasterU8& encoded) {
  const auto& table = srgb_u8_to_linear_table();
  RasterF32 out(encoded.height(), encoded.width(), encoded.channels());
  const auto in = encoded.data();
  const auto dst = out.data();
  for (std::size_t i = 0; i < in.size(); ++i) dst[i] = table[in[i]];
  return out;
}

}  // namespace glintrove::imaging
