/*
 * Rebuilds an HDR image from a gain-map JPEG and prints gain-map metadata as text. Decoding takes
 * the map's position and metadata from the container reader, decodes both JPEGs, then walks the
 * primary's pixels, interpolating the map bilinearly and scaling each linear SDR value by two to
 * the power of the gain. The sample positions for both axes are worked out before the pixel loop.
 * Minimum, maximum and capacity are log2 values in the metadata; the text output turns them into
 * linear factors.
 */
#include "gainmap/decoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "gainmap/container.h"
#include "glintrove/imaging/half_float.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/srgb.h"

namespace gainmap {
namespace {

namespace im = glintrove::imaging;

std::string number(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

// Prints one number when the three channels agree and three separated by spaces otherwise. With
// linear_from_log2 a stored 2 prints as 4.
std::string values(const GainMapMetadata& m, float (GainMapMetadata::*of)(int) const, bool linear_from_log2) {
  const int count = m.channels_identical() ? 1 : 3;
  std::string out;
  for (int c = 0; c < count; ++c) {
    if (c > 0) out += ' ';
    const double v = (m.*of)(c);
    out += number(linear_from_log2 ? std::exp2(v) : v);
  }
  return out;
}

// Source coordinates of the map sample whose centre lies under each output pixel, along one axis.
struct AxisSample {
  std::size_t i0;
  std::size_t i1;
  float t;  // weight of i1
};

// map_size must not be zero, which decode_gain_map_jpeg checks before it calls this.
std::vector<AxisSample> axis_samples(std::size_t image_size, std::size_t map_size) {
  // Maps written with an integral box factor keep that factor; others scale by the size ratio.
  double ratio = static_cast<double>(image_size) / static_cast<double>(map_size);
  const std::size_t integral = image_size / map_size;
  // For 1003 pixels and 250 samples, 1003 / 250 is 4 and 1003 / 4 is 250, so the ratio is 4, not
  // 4.012. The size ratio would let the map drift against the image towards the far edge.
  if (integral >= 1 && image_size / integral == map_size) ratio = static_cast<double>(integral);
  std::vector<AxisSample> samples(image_size);
  for (std::size_t x = 0; x < image_size; ++x) {
    // The halves align pixel centres with sample centres. At ratio 4, pixel 5 gives 5.5 / 4 - 0.5
    // = 0.875, so samples 0 and 1 with weight 0.875 on the second; pixel 0 gives -0.375 and is
    // clamped to 0.
    const double u = std::clamp((static_cast<double>(x) + 0.5) / ratio - 0.5, 0.0, static_cast<double>(map_size - 1));
    const auto i0 = static_cast<std::size_t>(u);
    // At the last sample both indices are equal, so the interpolation never reads past the map.
    const std::size_t i1 = std::min(i0 + 1, map_size - 1);
    samples[x] = {i0, i1, static_cast<float>(u - static_cast<double>(i0))};
  }
  return samples;
}

}  // namespace

std::string probe_text(const GainMapMetadata& m) {
  std::string out = "Ultra HDR Image: Yes \nGainMap Metadata: \n";
  out += "--maxContentBoost " + values(m, &GainMapMetadata::max_of, true) + "\n";
  out += "--minContentBoost " + values(m, &GainMapMetadata::min_of, true) + "\n";
  out += "--gamma " + values(m, &GainMapMetadata::gamma_of, false) + "\n";
  out += "--offsetSdr " + values(m, &GainMapMetadata::offset_sdr_of, false) + "\n";
  out += "--offsetHdr " + values(m, &GainMapMetadata::offset_hdr_of, false) + "\n";
  out += "--hdrCapacityMin " + number(std::exp2(static_cast<double>(m.hdr_capacity_min))) + "\n";
  out += "--hdrCapacityMax " + number(std::exp2(static_cast<double>(m.hdr_capacity_max))) + "\n";
  out += "--useBaseColorSpace " + std::string(m.use_base_color_space ? "1" : "0") + "\n";
  return out;
}

DecodedHdr decode_gain_map_jpeg(std::span<const std::uint8_t> file) {
  const GainMapJpeg parsed = read_gain_map_jpeg(file);
  const im::DecodedJpeg primary = im::decode_jpeg(file);
  const im::DecodedJpeg map = im::decode_jpeg(parsed.gain_map);
  const GainMapMetadata& m = parsed.metadata;

  const std::size_t width = primary.rgb.width();
  const std::size_t height = primary.rgb.height();
  const std::size_t map_width = map.rgb.width();
  const std::size_t map_height = map.rgb.height();
  // An empty map would make axis_samples divide by zero.
  if (map_width == 0 || map_height == 0 || map_width > width || map_height > height) {
    throw im::FormatError("the gain map is larger than the primary image");
  }
  const auto xs = axis_samples(width, map_width);
  const auto ys = axis_samples(height, map_height);

  const auto& srgb = im::srgb_u8_to_linear_table();
  std::array<float, 3> log_min{}, log_range{}, inverse_gamma{}, offset_sdr{}, offset_hdr{};
  for (int c = 0; c < 3; ++c) {
    const auto i = static_cast<std::size_t>(c);
    log_min[i] = m.min_of(c);
    log_range[i] = m.max_of(c) - m.min_of(c);
    inverse_gamma[i] = 1.0f / m.gamma_of(c);
    offset_sdr[i] = m.offset_sdr_of(c);
    offset_hdr[i] = m.offset_hdr_of(c);
  }

  DecodedHdr out;
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.rgba.resize(width * height * 4);
  // 1.0 as a half float, the opaque alpha of each output pixel.
  constexpr std::uint16_t HALF_ONE = 0x3C00;
  for (std::size_t y = 0; y < height; ++y) {
    const AxisSample& sy = ys[y];
    const std::uint8_t* row0 = map.rgb.row(sy.i0).data();
    const std::uint8_t* row1 = map.rgb.row(sy.i1).data();
    const std::uint8_t* sdr = primary.rgb.row(y).data();
    std::uint16_t* dest = out.rgba.data() + y * width * 4;
    for (std::size_t x = 0; x < width; ++x) {
      const AxisSample& sx = xs[x];
      for (std::size_t c = 0; c < 3; ++c) {
        // The codes are interpolated as stored, along x in two map rows and then along y between
        // them; gamma is undone only afterwards.
        const float top = row0[sx.i0 * 3 + c] + sx.t * (static_cast<float>(row0[sx.i1 * 3 + c]) - row0[sx.i0 * 3 + c]);
        const float bottom =
            row1[sx.i0 * 3 + c] + sx.t * (static_cast<float>(row1[sx.i1 * 3 + c]) - row1[sx.i0 * 3 + c]);
        float v = (top + sy.t * (bottom - top)) * (1.0f / 255.0f);
        // Most of the cost of a pow call per channel is avoided when gamma is 1.
        if (inverse_gamma[c] != 1.0f) v = std::pow(v, inverse_gamma[c]);
        const float log_gain = log_min[c] + log_range[c] * v;
        // This inverts the encoder's gain formula. With zero offsets, a log2 range of 0 to 2 and
        // code 255, the gain is 2 and an SDR value of 0.5 becomes 0.5 * 4 = 2.0.
        const float hdr = (srgb[sdr[x * 3 + c]] + offset_sdr[c]) * std::exp2(log_gain) - offset_hdr[c];
        // Subtracting the HDR offset can take dark values below zero, so they are cut off there.
        dest[x * 4 + c] = im::float_to_half(std::max(hdr, 0.0f));
      }
      dest[x * 4 + 3] = HALF_ONE;
    }
  }
  return out;
}

}  // namespace gainmap
