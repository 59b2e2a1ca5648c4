#pragma once
// Turning the HDR intent into files: the packed 10-bit dump, the half-float intent, the base JPEGs and the
// gain-map encoder's call; the size rules that fit a raster into a long edge.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "glintrove/imaging/raster.h"

namespace glintrove::pipeline {

inline constexpr int ULTRAHDR_MAX_DIMENSION = 8192;
inline constexpr int WEB_TARGET_LONG_EDGE = 2048;
inline constexpr int WEB_BASE_JPEG_QUALITY = 84;
inline constexpr int MASTER_RESIZED_BASE_JPEG_QUALITY = 100;

struct FitDimensions {
  int width = 0;
  int height = 0;
};

// The size that fits width x height into `long_edge` (unchanged when it already fits; sides rounded half
// to even, at least 1). Throws PipelineError "{label} resize requires positive source dimensions.".
[[nodiscard]] FitDimensions compute_fit_dimensions(int width, int height, int long_edge, const std::string& label);
[[nodiscard]] FitDimensions compute_web_dimensions(int width, int height, int long_edge);

// Each channel resampled with a three-lobe Lanczos filter (widened when reducing), not clamped. A raster
// already of that size comes back as it is.
[[nodiscard]] imaging::RasterF32 resize_linear_rgb(imaging::RasterF32 raster, int width, int height);

struct PackedRgba1010102 {
  std::vector<std::uint32_t> words;  // one per pixel, row-major
  std::array<int, 3> channel_min{};  // smallest code of R, G, B
  std::array<int, 3> channel_max{};
};
// R in bits 0-9, G 10-19, B 20-29, alpha 11 in bits 30-31; codes = clamp(v, 0, 1) x 1023 rounded half to even.
[[nodiscard]] PackedRgba1010102 pack_rgba1010102(const imaging::RasterF32& rgb);

// The same packing applied piece by piece, keeping the codes' extremes over everything packed so far.
class Rgba1010102Packer {
 public:
  // One word per RGB pixel of `rgb` into the front of `words`.
  void pack(std::span<const float> rgb, std::span<std::uint32_t> words);
  [[nodiscard]] std::array<int, 3> channel_min() const;  // 0 while nothing was packed
  [[nodiscard]] std::array<int, 3> channel_max() const { return channel_max_; }

 private:
  std::array<int, 3> channel_min_{1023, 1023, 1023};
  std::array<int, 3> channel_max_{0, 0, 0};
  bool packed_any_ = false;
};

// A raw dump written in pieces, values little-endian, replacing the file. Throws std::runtime_error
// "cannot write {path}" when the file cannot be written.
class RawDumpFile {
 public:
  explicit RawDumpFile(std::filesystem::path path);
  RawDumpFile(const RawDumpFile&) = delete;
  RawDumpFile& operator=(const RawDumpFile&) = delete;
  ~RawDumpFile();
  void append(std::span<const std::uint32_t> words);
  void append(std::span<const std::uint16_t> values);
  // Closes the file and gives the number of bytes written.
  std::uint64_t finish();

 private:
  template <typename T>
  void append_values(std::span<const T> values);
  [[noreturn]] void fail() const;

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::uint64_t bytes_ = 0;
};

// Four binary16 values per pixel (R, G, B with negatives raised to 0, A = 1.0).
[[nodiscard]] std::vector<std::uint16_t> pack_rgbahalffloat(const imaging::RasterF32& rgb);

// Writes the values little-endian in order to `path` (replacing it) and gives the number of bytes written.
// Throws std::runtime_error when the file cannot be written.
std::uint64_t write_raw_dump(const std::filesystem::path& path, std::span<const std::uint32_t> words);
std::uint64_t write_raw_dump(const std::filesystem::path& path, std::span<const std::uint16_t> values);
// The same bytes as write_raw_dump(path, pack_rgbahalffloat(rgb)), packed and written band by band so that
// the whole packed intent is never held in memory.
std::uint64_t write_rgbahalffloat_dump(const std::filesystem::path& path, const imaging::RasterF32& rgb);

// The half-float intent written from RGB pieces handed over in raster order.
class RgbaHalfFloatDumpWriter {
 public:
  explicit RgbaHalfFloatDumpWriter(std::filesystem::path path) : file_(std::move(path)) {}
  void append(std::span<const float> rgb);
  std::uint64_t finish() { return file_.finish(); }

 private:
  RawDumpFile file_;
  std::vector<float> scratch_;
  std::vector<std::uint16_t> halves_;
};

// The SOOC JPEG decoded (turned upright by its EXIF orientation when asked), resized to width x height with
// the Lanczos filter and encoded at `quality` without optimised Huffman tables and without metadata.
void write_resized_base_jpeg(const std::filesystem::path& source, const std::filesystem::path& destination, int width,
                             int height, int quality, bool apply_exif_orientation);
void write_web_base_jpeg(const std::filesystem::path& source, const std::filesystem::path& destination, int width,
                         int height, int quality);

struct UltraHdrEncodeRequest {
  std::filesystem::path hdr_intent;
  std::filesystem::path base_jpeg;
  std::filesystem::path output;
  int width = 0;
  int height = 0;
  int gainmap_scale = 2;
  int gainmap_quality = 85;
  double min_content_boost = 1.0;
  double max_content_boost = 1.0;
  double target_display_nits = 0.0;
  bool use_multi_channel_gainmap = false;
};

// The encoder's complete argument vector, the tool path first.
[[nodiscard]] std::vector<std::string> ultrahdr_encode_arguments(const std::filesystem::path& ultrahdr_app,
                                                                 const UltraHdrEncodeRequest& request);
// Finds ultrahdr_app, runs the encode and gives its argument vector. Throws PipelineError
// "ultrahdr_app was not found in binaries/ or PATH." or "ultrahdr_app encode failed: {details}".
std::vector<std::string> encode_ultrahdr(const UltraHdrEncodeRequest& request);
// The same with the encoder already looked up (none: not found).
std::vector<std::string> encode_ultrahdr(const UltraHdrEncodeRequest& request,
                                         const std::optional<std::filesystem::path>& ultrahdr_app);

}  // namespace glintrove::pipeline
