#pragma once
// Synthetic HDR intents and their SDR base JPEGs for the gain-map tests: smooth coloured midtones that
// the SDR and the HDR share, and a bright highlight that climbs `stops` stops over the SDR clip point.
// The intent is the decoded base times the part of the scene that the SDR clipped, so its shadows and
// midtones match the SDR exactly (as the pipeline's normalised intents do) and round-trip errors are the
// gain map's own.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "glintrove/imaging/half_float.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/raster.h"
#include "glintrove/imaging/srgb.h"

namespace gainmap::testing {

struct Scene {
  int width = 0;
  int height = 0;
  std::vector<float> linear;          // RGB, the HDR intent in float
  std::vector<std::uint16_t> halves;  // RGBA half floats, as the encoder reads them
  glintrove::imaging::RasterU8 sdr;   // RGB sRGB, clipped at 1.0
  std::vector<std::uint8_t> base;     // sdr as a JPEG
};

inline std::vector<std::uint8_t> encode_base(
    const glintrove::imaging::RasterU8& sdr, int quality = 92,
    glintrove::imaging::ChromaSubsampling subsampling = glintrove::imaging::ChromaSubsampling::s420) {
  glintrove::imaging::JpegEncodeOptions options;
  options.quality = quality;
  options.subsampling = subsampling;
  return glintrove::imaging::encode_jpeg(sdr, options);
}

// `colored_highlight`: the highlight is warm (R > G > B) instead of white.
inline Scene make_scene(int width, int height, double stops, bool colored_highlight = false) {
  Scene s;
  s.width = width;
  s.height = height;
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  s.linear.resize(w * h * 3);
  s.halves.resize(w * h * 4);
  s.sdr = glintrove::imaging::RasterU8(h, w, 3);
  std::vector<float> clipped_boost(w * h * 3);
  const double cx = 0.62 * width, cy = 0.4 * height;
  const double sigma = 0.16 * std::min(width, height);
  const double highlight[3] = {1.0, colored_highlight ? 0.72 : 1.0, colored_highlight ? 0.45 : 1.0};
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
      const double dx = static_cast<double>(x) - cx, dy = static_cast<double>(y) - cy;
      const double m = std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
      const double mid[3] = {0.05 + 0.35 * (0.5 + 0.5 * std::sin(6.0 * fx)),
                             0.05 + 0.30 * (0.5 + 0.5 * std::cos(5.0 * fy)),
                             0.04 + 0.25 * (0.5 + 0.5 * std::sin(4.0 * (fx + fy)))};
      for (std::size_t c = 0; c < 3; ++c) {
        const double base = mid[c] * (1.0 - m) + highlight[c] * m;
        const auto v = static_cast<float>(base * std::exp2(stops * m));
        const std::size_t i = y * w + x;
        clipped_boost[i * 3 + c] = std::max(v, 1.0f);
        const float encoded = glintrove::imaging::linear_to_srgb(std::min(v, 1.0f));
        s.sdr.at(y, x, c) = static_cast<std::uint8_t>(std::lround(std::clamp(encoded, 0.0f, 1.0f) * 255.0f));
      }
    }
  }
  s.base = encode_base(s.sdr);
  const auto decoded = glintrove::imaging::decode_jpeg(s.base);
  const auto& to_linear = glintrove::imaging::srgb_u8_to_linear_table();
  for (std::size_t i = 0; i < w * h; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const float v = to_linear[decoded.rgb.data()[i * 3 + c]] * clipped_boost[i * 3 + c];
      s.halves[i * 4 + c] = glintrove::imaging::float_to_half(v);
      s.linear[i * 3 + c] = glintrove::imaging::half_to_float(s.halves[i * 4 + c]);
    }
    s.halves[i * 4 + 3] = glintrove::imaging::float_to_half(1.0f);
  }
  return s;
}

}  // namespace gainmap::testing
