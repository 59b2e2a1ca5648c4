#pragma once
// Gain-map computation and encoding: an HDR intent (linear RGBA half floats, 1.0 = SDR white) and a base
// JPEG in, a gain-map JPEG out. Two passes: the content's boost range over the whole map first, then the
// codes. The intent is streamed by rows, never held whole.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "gainmap/metadata.h"
#include "glintrove/imaging/raster.h"

namespace gainmap {

inline constexpr double SDR_WHITE_NITS = 203.0;
inline constexpr double MAX_HDR_NITS = 10000.0;

struct EncodeOptions {
  int width = 0;
  int height = 0;
  bool multi_channel = false;               // three-channel map, else one luminance channel
  int scale = 1;                            // box-downsampling factor, 1..128
  int quality = 85;                         // gain-map JPEG quality, 0..100
  std::optional<double> min_content_boost;  // linear; narrows the content range only
  std::optional<double> max_content_boost;
  double target_display_nits = MAX_HDR_NITS;  // HDR capacity max = nits / 203
};

// Rows of a packed RGBA half-float intent, top to bottom.
class HdrSource {
 public:
  virtual ~HdrSource() = default;
  // Fills `out` (count x width x 4 halves) with rows [first, first + count).
  virtual void read_rows(std::size_t first, std::size_t count, std::span<std::uint16_t> out) = 0;
};

// An intent file; throws Error when it cannot be opened or holds fewer than width x height x 8 bytes.
class FileHdrSource final : public HdrSource {
 public:
  FileHdrSource(const std::filesystem::path& path, int width, int height);
  ~FileHdrSource() override;
  FileHdrSource(const FileHdrSource&) = delete;
  FileHdrSource& operator=(const FileHdrSource&) = delete;
  void read_rows(std::size_t first, std::size_t count, std::span<std::uint16_t> out) override;

 private:
  std::filesystem::path path_;
  std::size_t row_bytes_;
  int fd_ = -1;
};

// An intent already in memory (tests, tools).
class MemoryHdrSource final : public HdrSource {
 public:
  MemoryHdrSource(std::span<const std::uint16_t> rgba_halves, int width) : data_(rgba_halves), width_(width) {}
  void read_rows(std::size_t first, std::size_t count, std::span<std::uint16_t> out) override;

 private:
  std::span<const std::uint16_t> data_;
  int width_;
};

struct GainMap {
  glintrove::imaging::RasterU8 codes;  // floor(W/S) x floor(H/S), 1 or 3 channels
  GainMapMetadata metadata;
};

// Checks the options as the command line gives them; throws Error naming the offending value.
void check_encode_options(const EncodeOptions& options);

// Computes the gain map of `hdr` over the decoded base `sdr_rgb` (3 channels, sRGB-encoded).
[[nodiscard]] GainMap compute_gain_map(HdrSource& hdr, const glintrove::imaging::RasterU8& sdr_rgb,
                                       const EncodeOptions& options);

// The whole gain-map JPEG: checks the base (a decodable JPEG of the given size), computes the map while
// the base decodes, encodes it and assembles the container. Throws Error with the one-line reason.
[[nodiscard]] std::vector<std::uint8_t> encode_gain_map_jpeg(HdrSource& hdr, std::span<const std::uint8_t> base_jpeg,
                                                             const EncodeOptions& options);

}  // namespace gainmap
