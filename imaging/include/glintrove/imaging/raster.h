#pragma once
// An owning, move-only image buffer: height x width x channels samples, contiguous and row-major, zeroed
// when made (see sample_buffer.h for how large buffers are allocated).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "glintrove/imaging/sample_buffer.h"

namespace glintrove::imaging {

template <typename T>
class Raster {
 public:
  Raster() = default;
  Raster(std::size_t height, std::size_t width, std::size_t channels)
      : height_(height), width_(width), channels_(channels), data_(height * width * channels) {}
  // A raster holding a copy of `data`.
  Raster(std::size_t height, std::size_t width, std::size_t channels, std::span<const T> data)
      : height_(height), width_(width), channels_(channels) {
    if (data.size() != height * width * channels) throw std::invalid_argument("raster data size mismatch");
    data_ = SampleBuffer<T>(data.size());
    std::copy(data.begin(), data.end(), data_.begin());
  }
  Raster(std::size_t height, std::size_t width, std::size_t channels, const std::vector<T>& data)
      : Raster(height, width, channels, std::span<const T>(data)) {}
  // A raster over `samples` as they are, without a copy (e.g. a buffer adopted from a library); they must be
  // exactly height x width x channels.
  [[nodiscard]] static Raster adopt(std::size_t height, std::size_t width, std::size_t channels,
                                    SampleBuffer<T> samples) {
    if (samples.size() != height * width * channels) throw std::invalid_argument("raster data size mismatch");
    Raster out;
    out.height_ = height;
    out.width_ = width;
    out.channels_ = channels;
    out.data_ = std::move(samples);
    return out;
  }

  Raster(const Raster&) = delete;
  Raster& operator=(const Raster&) = delete;
  Raster(Raster&& other) noexcept { *this = std::move(other); }
  Raster& operator=(Raster&& other) noexcept {
    height_ = std::exchange(other.height_, 0);
    width_ = std::exchange(other.width_, 0);
    channels_ = std::exchange(other.channels_, 0);
    data_ = std::move(other.data_);
    return *this;
  }
  ~Raster() = default;

  // An explicit deep copy, so that full-size copies are visible at the call site.
  [[nodiscard]] Raster clone() const {
    Raster out;
    out.height_ = height_;
    out.width_ = width_;
    out.channels_ = channels_;
    out.data_ = data_.copy();
    return out;
  }
  // Frees the samples now (the driver releases each full-size raster after its last consumer).
  void release() {
    data_.free();
    height_ = width_ = channels_ = 0;
  }

  // Keeps only the window of `height` rows and `width` columns whose top-left pixel is (top, left), moving
  // its rows to the front of this buffer, so that cropping a full-size raster needs no second one. The
  // buffer keeps its allocation until release().
  void crop_in_place(std::size_t top, std::size_t left, std::size_t height, std::size_t width) {
    if (top > height_ || height > height_ - top || left > width_ || width > width_ - left) {
      throw std::out_of_range("crop window outside the raster");
    }
    const std::size_t out_row = width * channels_;
    for (std::size_t r = 0; r < height; ++r) {
      // The destination never starts after the source, so a forward copy is safe.
      const T* src = data_.data() + ((top + r) * width_ + left) * channels_;
      std::copy(src, src + out_row, data_.data() + r * out_row);
    }
    data_.shrink_to(height * out_row);
    height_ = height;
    width_ = width;
  }

  [[nodiscard]] std::size_t height() const { return height_; }
  [[nodiscard]] std::size_t width() const { return width_; }
  [[nodiscard]] std::size_t channels() const { return channels_; }
  [[nodiscard]] std::size_t pixel_count() const { return height_ * width_; }
  [[nodiscard]] bool empty() const { return data_.empty(); }

  [[nodiscard]] std::span<T> data() { return {data_.data(), data_.size()}; }
  [[nodiscard]] std::span<const T> data() const { return {data_.data(), data_.size()}; }
  [[nodiscard]] std::span<T> row(std::size_t y) { return {data_.data() + y * width_ * channels_, width_ * channels_}; }
  [[nodiscard]] std::span<const T> row(std::size_t y) const {
    return {data_.data() + y * width_ * channels_, width_ * channels_};
  }
  [[nodiscard]] T& at(std::size_t y, std::size_t x, std::size_t c) { return data_[(y * width_ + x) * channels_ + c]; }
  [[nodiscard]] const T& at(std::size_t y, std::size_t x, std::size_t c) const {
    return data_[(y * width_ + x) * channels_ + c];
  }

 private:
  std::size_t height_ = 0;
  std::size_t width_ = 0;
  std::size_t channels_ = 0;
  SampleBuffer<T> data_;
};

using RasterU8 = Raster<std::uint8_t>;
using RasterU16 = Raster<std::uint16_t>;
using RasterF32 = Raster<float>;

}  // namespace glintrove::imaging
