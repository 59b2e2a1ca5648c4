// Packing the HDR intent, size fitting, base JPEGs and the gain-map encoder's call.

#include "glintrove/pipeline/encode.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "glintrove/common/files.h"
#include "glintrove/common/json_writer.h"
#include "glintrove/common/process.h"
#include "glintrove/common/utf8.h"
#include "glintrove/imaging/exif.h"
#include "glintrove/imaging/half_float.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/orientation.h"
#include "glintrove/imaging/resample.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/pipeline/tools.h"

namespace glintrove::pipeline {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------------
// Fitting

FitDimensions compute_fit_dimensions(int width, int height, int long_edge, const std::string& label) {
  if (width <= 0 || height <= 0)
    throw PipelineError(fmt::format("{} resize requires positive source dimensions.", label));
  const int larger = std::max(width, height);
  if (larger <= long_edge) return {width, height};
  const double scale = static_cast<double>(long_edge) / static_cast<double>(larger);
  // std::nearbyint rounds half to even in the default rounding mode.
  const auto fit = [scale](int side) {
    return std::max(1, static_cast<int>(std::nearbyint(static_cast<double>(side) * scale)));
  };
  return {fit(width), fit(height)};
}

FitDimensions compute_web_dimensions(int width, int height, int long_edge) {
  return compute_fit_dimensions(width, height, long_edge, "Web HDR");
}

// ---------------------------------------------------------------------------------------------------------
// Resizing and base JPEGs

imaging::RasterF32 resize_linear_rgb(imaging::RasterF32 raster, int width, int height) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("resize_linear_rgb needs a positive target size");
  if (raster.width() == static_cast<std::size_t>(width) && raster.height() == static_cast<std::size_t>(height)) {
    return raster;
  }
  // The filter is separable with the same weights for every channel, so resampling the interleaved raster
  // equals resampling each channel on its own.
  return imaging::resample_lanczos3(raster, static_cast<std::size_t>(width), static_cast<std::size_t>(height));
}

namespace {

// The resize and encode of a base JPEG fed with 8-bit RGB rows of an in_width x in_height image, a block
// at a time: the rows go through the float row-stream resampler, whose sums are those of the 8-bit
// whole-image resampler, and are rounded back the same way, so the file is the one that resampling the
// whole image and encoding it gives, without the float copies of the image that takes.
class BaseRowWriter {
 public:
  BaseRowWriter(std::size_t in_width, std::size_t in_height, std::size_t width, std::size_t height,
                const imaging::JpegEncodeOptions& encode_options)
      : in_width_(in_width), in_height_(in_height), encoder_(width, height, 3, encode_options) {
    if (in_width != width || in_height != height) {
      resampler_.emplace(in_width, in_height, 3, width, height,
                         [this](std::span<const float> rows, std::size_t, std::size_t) {
                           resized_.resize(rows.size());
                           imaging::round_resampled_to_u8(rows, resized_);
                           encoder_.write_rows(resized_);
                         });
      block_.reserve(BLOCK_ROWS * in_width * 3);
    }
  }

  // Whole input rows, in order.
  void write_rows(std::span<const std::uint8_t> rgb) {
    if (!resampler_) {
      encoder_.write_rows(rgb);
      return;
    }
    const std::size_t row_samples = in_width_ * 3;
    for (std::size_t offset = 0; offset < rgb.size(); offset += row_samples) {
      const auto row = rgb.subspan(offset, std::min(row_samples, rgb.size() - offset));
      block_.insert(block_.end(), row.begin(), row.end());
      ++rows_in_;
      // Decoded rows go to the resampler in blocks, whose horizontal pass runs on the machine's cores.
      if (block_.size() >= BLOCK_ROWS * row_samples || rows_in_ == in_height_) {
        resampler_->push_rows(block_);
        block_.clear();
      }
    }
  }

  void finish(const fs::path& destination) {
    if (resampler_) (void)resampler_->finish();
    if (auto written = common::write_file_bytes(destination, encoder_.finish()); !written) {
      throw std::runtime_error(written.error());
    }
  }

 private:
  static constexpr std::size_t BLOCK_ROWS = 64;
  std::size_t in_width_;
  std::size_t in_height_;
  std::size_t rows_in_ = 0;
  imaging::JpegRowEncoder encoder_;
  std::optional<imaging::RowStreamResampler> resampler_;
  std::vector<float> block_;
  std::vector<std::uint8_t> resized_;
};

}  // namespace

void write_resized_base_jpeg(const fs::path& source, const fs::path& destination, int width, int height, int quality,
                             bool apply_exif_orientation) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("write_resized_base_jpeg needs a positive size");
  const auto bytes = common::read_file_bytes(source);
  if (!bytes) throw imaging::FormatError(bytes.error());
  // A much larger camera JPEG is decoded already reduced by libjpeg (never below the target size); the
  // Lanczos filter then makes the exact size.
  imaging::JpegDecodeOptions decode_options;
  decode_options.min_long_side = std::max(width, height);
  decode_options.min_short_side = std::min(width, height);
  imaging::JpegEncodeOptions options;
  options.quality = quality;
  const auto out_width = static_cast<std::size_t>(width);
  const auto out_height = static_cast<std::size_t>(height);
  try {
    const imaging::JpegHeaderInfo header = imaging::read_jpeg_header(*bytes, decode_options);
    const int orientation = !apply_exif_orientation || header.exif.empty() ? 1 : imaging::read_orientation(header.exif);
    if (orientation == 1) {
      // The image is never held whole: rows are decoded, resampled as they arrive and encoded as the
      // resampler finishes them.
      BaseRowWriter writer(static_cast<std::size_t>(header.decoded_width),
                           static_cast<std::size_t>(header.decoded_height), out_width, out_height, options);
      (void)imaging::decode_jpeg_rows(*bytes, decode_options,
                                      [&](std::size_t, std::span<const std::uint8_t> rgb) { writer.write_rows(rgb); });
      writer.finish(destination);
      return;
    }
    // A turned image is held (at its reduced size) to be turned; the resize still runs on its rows.
    imaging::RasterU8 rgb = std::move(imaging::decode_jpeg(*bytes, decode_options).rgb);
    rgb = imaging::apply_exif_orientation(rgb, orientation);
    BaseRowWriter writer(rgb.width(), rgb.height(), out_width, out_height, options);
    writer.write_rows(std::as_const(rgb).data());
    rgb.release();
    writer.finish(destination);
  } catch (const imaging::FormatError& error) {
    // Of several files in one run, the text must say which one could not be read.
    throw imaging::FormatError(common::path_text(source) + ": " + error.what());
  }
}

void write_web_base_jpeg(const fs::path& source, const fs::path& destination, int width, int height, int quality) {
  write_resized_base_jpeg(source, destination, width, height, quality, true);
}

// ---------------------------------------------------------------------------------------------------------
// Packing

namespace {

int code_10bit(float value) {
  // NaN and negatives pack as 0 (written so that NaN fails the comparison), values from 1.0 as 1023.
  const float clamped = std::min(value > 0.0F ? value : 0.0F, 1.0F);
  // Rounded half to even, as std::nearbyint does in the default rounding mode: adding and taking away 2^23
  // leaves the nearest integer of a value in 0..2^23 (no library call and no branch on the hot path).
  constexpr float ROUNDER = 8388608.0F;
  return static_cast<int>((clamped * 1023.0F + ROUNDER) - ROUNDER);
}

}  // namespace

void Rgba1010102Packer::pack(std::span<const float> rgb, std::span<std::uint32_t> words) {
  const std::size_t pixels = rgb.size() / 3;
  if (words.size() < pixels) throw std::invalid_argument("RGBA1010102 output too short");
  // Each channel's extremes in its own variables, so they stay in registers.
  int min_r = channel_min_[0];
  int min_g = channel_min_[1];
  int min_b = channel_min_[2];
  int max_r = channel_max_[0];
  int max_g = channel_max_[1];
  int max_b = channel_max_[2];
  for (std::size_t i = 0; i < pixels; ++i) {
    const int r = code_10bit(rgb[3 * i]);
    const int g = code_10bit(rgb[3 * i + 1]);
    const int b = code_10bit(rgb[3 * i + 2]);
    min_r = std::min(min_r, r);
    min_g = std::min(min_g, g);
    min_b = std::min(min_b, b);
    max_r = std::max(max_r, r);
    max_g = std::max(max_g, g);
    max_b = std::max(max_b, b);
    words[i] = 0xC0000000U | static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g) << 10 |
               static_cast<std::uint32_t>(b) << 20;
  }
  channel_min_ = {min_r, min_g, min_b};
  channel_max_ = {max_r, max_g, max_b};
  packed_any_ = packed_any_ || pixels > 0;
}

std::array<int, 3> Rgba1010102Packer::channel_min() const {
  return packed_any_ ? channel_min_ : std::array<int, 3>{0, 0, 0};
}

PackedRgba1010102 pack_rgba1010102(const imaging::RasterF32& rgb) {
  if (rgb.channels() != 3) throw std::invalid_argument("pack_rgba1010102 needs a 3-channel raster");
  PackedRgba1010102 packed;
  packed.words.resize(rgb.pixel_count());
  Rgba1010102Packer packer;
  packer.pack(rgb.data(), packed.words);
  packed.channel_min = packer.channel_min();
  packed.channel_max = packer.channel_max();
  return packed;
}

namespace {

// Packs `pixels` RGB pixels from `samples` into `out` (four halves a pixel) through `scratch` (four floats
// a pixel): negatives (and NaN, which the encoder could not use) become 0, there is no upper clamp, and
// alpha is 1.0. The float stage keeps the conversion to one span call, which converts blocks at a time.
void pack_halffloat_band(const float* samples, std::size_t pixels, std::span<float> scratch,
                         std::span<std::uint16_t> out) {
  for (std::size_t i = 0; i < pixels; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const float value = samples[3 * i + c];
      scratch[4 * i + c] = value > 0.0F ? value : 0.0F;
    }
    scratch[4 * i + 3] = 1.0F;
  }
  imaging::float_to_half(scratch.first(4 * pixels), out.first(4 * pixels));
}

constexpr std::size_t PACK_BAND_PIXELS = 1 << 14;

}  // namespace

std::vector<std::uint16_t> pack_rgbahalffloat(const imaging::RasterF32& rgb) {
  if (rgb.channels() != 3) throw std::invalid_argument("pack_rgbahalffloat needs a 3-channel raster");
  std::vector<std::uint16_t> packed(rgb.pixel_count() * 4);
  std::vector<float> scratch(std::min(rgb.pixel_count(), PACK_BAND_PIXELS) * 4);
  const float* samples = rgb.data().data();
  for (std::size_t start = 0; start < rgb.pixel_count(); start += PACK_BAND_PIXELS) {
    const std::size_t pixels = std::min(PACK_BAND_PIXELS, rgb.pixel_count() - start);
    pack_halffloat_band(samples + 3 * start, pixels, scratch, std::span(packed).subspan(4 * start, 4 * pixels));
  }
  return packed;
}

// ---------------------------------------------------------------------------------------------------------
// Raw dumps

RawDumpFile::RawDumpFile(fs::path path) : path_(std::move(path)), file_(std::fopen(path_.c_str(), "wb")) {
  if (file_ == nullptr) fail();
}

RawDumpFile::~RawDumpFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void RawDumpFile::fail() const { throw std::runtime_error(fmt::format("cannot write {}", path_.string())); }

template <typename T>
void RawDumpFile::append_values(std::span<const T> values) {
  if (file_ == nullptr) throw std::logic_error("raw dump already finished");
  constexpr std::size_t CHUNK = 1 << 16;
  std::vector<T> buffer;
  for (std::size_t start = 0; start < values.size(); start += CHUNK) {
    const auto chunk = values.subspan(start, std::min(CHUNK, values.size() - start));
    const T* data = chunk.data();
    if constexpr (std::endian::native == std::endian::big) {
      buffer.assign(chunk.begin(), chunk.end());
      for (auto& value : buffer) value = std::byteswap(value);
      data = buffer.data();
    }
    if (std::fwrite(data, sizeof(T), chunk.size(), file_) != chunk.size()) fail();
  }
  bytes_ += static_cast<std::uint64_t>(values.size()) * sizeof(T);
}

void RawDumpFile::append(std::span<const std::uint32_t> words) { append_values(words); }
void RawDumpFile::append(std::span<const std::uint16_t> values) { append_values(values); }

std::uint64_t RawDumpFile::finish() {
  if (file_ == nullptr) throw std::logic_error("raw dump already finished");
  std::FILE* file = std::exchange(file_, nullptr);
  if (std::fclose(file) != 0) fail();
  return bytes_;
}

std::uint64_t write_raw_dump(const fs::path& path, std::span<const std::uint32_t> words) {
  RawDumpFile file(path);
  file.append(words);
  return file.finish();
}

std::uint64_t write_raw_dump(const fs::path& path, std::span<const std::uint16_t> values) {
  RawDumpFile file(path);
  file.append(values);
  return file.finish();
}

void RgbaHalfFloatDumpWriter::append(std::span<const float> rgb) {
  const std::size_t total = rgb.size() / 3;
  for (std::size_t start = 0; start < total; start += PACK_BAND_PIXELS) {
    const std::size_t pixels = std::min(PACK_BAND_PIXELS, total - start);
    scratch_.resize(std::max(scratch_.size(), pixels * 4));
    halves_.resize(std::max(halves_.size(), pixels * 4));
    pack_halffloat_band(rgb.data() + 3 * start, pixels, scratch_, halves_);
    file_.append(std::span<const std::uint16_t>(halves_.data(), 4 * pixels));
  }
}

std::uint64_t write_rgbahalffloat_dump(const fs::path& path, const imaging::RasterF32& rgb) {
  if (rgb.channels() != 3) throw std::invalid_argument("write_rgbahalffloat_dump needs a 3-channel raster");
  RgbaHalfFloatDumpWriter writer(path);
  writer.append(rgb.data());
  return writer.finish();
}

// ---------------------------------------------------------------------------------------------------------
// Encoder call

namespace {

// Shortest round-trip decimal with a fractional part (6 is written 6.0).
std::string decimal_argument(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return common::json_number_literal(value);
}

}  // namespace

std::vector<std::string> ultrahdr_encode_arguments(const fs::path& ultrahdr_app, const UltraHdrEncodeRequest& request) {
  return {ultrahdr_app.string(),
          "-m",
          "0",
          "-p",
          request.hdr_intent.string(),
          "-i",
          request.base_jpeg.string(),
          "-w",
          std::to_string(request.width),
          "-h",
          std::to_string(request.height),
          "-a",
          "4",
          "-c",
          "0",
          "-C",
          "0",
          "-t",
          "0",
          "-R",
          "1",
          "-M",
          request.use_multi_channel_gainmap ? "1" : "0",
          "-s",
          std::to_string(request.gainmap_scale),
          "-Q",
          std::to_string(request.gainmap_quality),
          "-D",
          "1",
          "-k",
          decimal_argument(request.min_content_boost),
          "-K",
          decimal_argument(request.max_content_boost),
          "-L",
          decimal_argument(request.target_display_nits),
          "-z",
          request.output.string()};
}

std::vector<std::string> encode_ultrahdr(const UltraHdrEncodeRequest& request) {
  return encode_ultrahdr(request, find_ultrahdr_app());
}

std::vector<std::string> encode_ultrahdr(const UltraHdrEncodeRequest& request, const std::optional<fs::path>& tool) {
  if (!tool) throw PipelineError("ultrahdr_app was not found in binaries/ or PATH.");
  std::vector<std::string> argv = ultrahdr_encode_arguments(*tool, request);
  auto result = common::run_process(argv);
  if (!result) throw std::runtime_error(fmt::format("cannot start {}: {}", tool->string(), result.error()));
  if (!result->succeeded()) {
    throw PipelineError(fmt::format("ultrahdr_app encode failed: {}", common::tool_details_text(argv, *result)));
  }
  return argv;
}

}  // namespace glintrove::pipeline
