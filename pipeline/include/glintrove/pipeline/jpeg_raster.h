#pragma once
// The camera JPEG's raster as alignment, normalization and shadow shaping read it: linear-light RGB floats.
//
// The LibRaw path keeps the decoded 8-bit sRGB codes and reads each one through the 256-entry sRGB table,
// which gives exactly the floats of the linear-light raster without ever holding that raster (a quarter of
// the memory, and no full-size buffer to fault in). Other callers hand over a linear-light float raster.
// A JpegRaster only refers to the raster it was made from.

#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

#include "glintrove/imaging/raster.h"
#include "glintrove/imaging/srgb.h"

namespace glintrove::pipeline {

class JpegRaster {
 public:
  // Both conversions are implicit: every function that reads the JPEG raster takes either form.
  JpegRaster(const imaging::RasterF32& linear) : linear_(&linear) {}  // NOLINT(google-explicit-constructor)
  JpegRaster(const imaging::RasterU8& srgb) : srgb_(&srgb) {}         // NOLINT(google-explicit-constructor)

  [[nodiscard]] std::size_t height() const { return linear_ ? linear_->height() : srgb_->height(); }
  [[nodiscard]] std::size_t width() const { return linear_ ? linear_->width() : srgb_->width(); }
  [[nodiscard]] std::size_t channels() const { return linear_ ? linear_->channels() : srgb_->channels(); }
  [[nodiscard]] bool empty() const { return linear_ ? linear_->empty() : srgb_->empty(); }

  // Calls `f(samples, to_linear)` with the raster's samples and the function that turns one sample into
  // its linear-light float, so that hot loops are compiled once for each storage.
  template <typename F>
  decltype(auto) visit(F&& f) const {
    if (linear_) return f(*linear_, [](float v) { return v; });
    const float* table = imaging::srgb_u8_to_linear_table().data();
    return f(*srgb_, [table](std::uint8_t v) { return table[v]; });
  }

  // The linear values of `rows` whole rows from `first_row`: a view of the float raster, or the codes
  // converted into `scratch`. Valid until `scratch` changes.
  [[nodiscard]] std::span<const float> linear_rows(std::size_t first_row, std::size_t rows,
                                                   std::vector<float>& scratch) const {
    if (first_row > height() || rows > height() - first_row) throw std::out_of_range("rows outside the JPEG raster");
    const std::size_t count = rows * width() * channels();
    if (linear_) return {linear_->data().data() + first_row * width() * channels(), count};
    scratch.resize(count);
    const float* table = imaging::srgb_u8_to_linear_table().data();
    const std::uint8_t* codes = srgb_->data().data() + first_row * width() * channels();
    for (std::size_t i = 0; i < count; ++i) scratch[i] = table[codes[i]];
    return {scratch.data(), count};
  }

 private:
  const imaging::RasterF32* linear_ = nullptr;
  const imaging::RasterU8* srgb_ = nullptr;
};

}  // namespace glintrove::pipeline
