#pragma once
// The one adapter over libjpeg-turbo: decoding to 8-bit RGB and encoding 8-bit RGB or grayscale.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "glintrove/imaging/byte_reader.h"
#include "glintrove/imaging/raster.h"

namespace glintrove::imaging {

struct DecodedJpeg {
  RasterU8 rgb;                    // 3 channels, stored orientation (no EXIF rotation applied)
  std::vector<std::uint8_t> icc;   // joined ICC profile, empty when none
  std::vector<std::uint8_t> exif;  // APP1 payload after "Exif\0\0" (the TIFF structure), empty when none
  int components = 0;              // components in the file (1 gray, 3 YCbCr/RGB, 4 CMYK/YCCK)
};

struct JpegHeaderInfo {
  int width = 0;
  int height = 0;
  int components = 0;
  // Chroma sampling factors of the first component relative to the others (1,1 for 4:4:4; 2,2 for 4:2:0).
  int h_sampling = 1;
  int v_sampling = 1;
  bool progressive = false;
  // The size a decode with the options given to read_jpeg_header produces (the full size without them).
  int decoded_width = 0;
  int decoded_height = 0;
  // The first Exif APP1 payload (after its signature), as a decode gives it in DecodedJpeg::exif.
  std::vector<std::uint8_t> exif;
};

// Luma sampling relative to chroma: 4:4:4 (1x1), 4:2:2 (2x1), 4:2:0 (2x2), 4:4:0 (1x2), 4:1:1 (4x1).
enum class ChromaSubsampling { s444, s422, s420, s440, s411 };

struct JpegEncodeOptions {
  int quality = 90;
  ChromaSubsampling subsampling = ChromaSubsampling::s420;
  bool write_jfif = true;         // JFIF APP0 after SOI
  bool progressive = false;       // libjpeg's standard progressive scan script instead of one scan
  unsigned restart_interval = 0;  // MCUs between restart markers; 0: none
  // An RGB image stored as CMYK the way Adobe's writers store it (inverted, with an Adobe APP14 marker), as
  // some editors save prints; decoding gives the same RGB back.
  bool cmyk = false;
};

struct JpegDecodeOptions {
  // When set, the image may be decoded reduced by libjpeg's DCT scaling (1/2, 1/4 or 1/8): the smallest
  // such size whose longer side is still at least `min_long_side` and whose shorter side is at least
  // `min_short_side` (sides compared longer with longer, so that a later quarter turn does not matter).
  // Zero for both decodes at full size.
  int min_long_side = 0;
  int min_short_side = 0;
  // Ceiling, in bytes, on libjpeg's whole-image buffers (a progressive or multi-scan file keeps all its
  // coefficients, about 2 bytes a sample at full size whatever the reduction); a file that needs more
  // fails with "image too large to decode within the memory limit". Zero: no ceiling.
  std::size_t max_memory_bytes = 0;
};

// Decodes the first image of a JPEG. Grayscale becomes gray RGB, CMYK/YCCK is converted; throws FormatError
// with a readable text for data that is not a decodable JPEG.
[[nodiscard]] DecodedJpeg decode_jpeg(std::span<const std::uint8_t> bytes);
[[nodiscard]] DecodedJpeg decode_jpeg_file(const std::filesystem::path& path);
// The same, possibly reduced as `options` allow (DecodedJpeg::rgb then has the reduced size).
[[nodiscard]] DecodedJpeg decode_jpeg(std::span<const std::uint8_t> bytes, const JpegDecodeOptions& options);
[[nodiscard]] DecodedJpeg decode_jpeg_file(const std::filesystem::path& path, const JpegDecodeOptions& options);
// Receives the decoded image row by row, in order: row `y` as width x 3 RGB samples, valid during the call.
using JpegRowSink = std::function<void(std::size_t y, std::span<const std::uint8_t> rgb)>;
// decode_jpeg that hands each row to `sink` instead of keeping the image (DecodedJpeg::rgb stays empty), so
// that a caller which only reduces the image never holds it whole. A failure can come after some rows.
DecodedJpeg decode_jpeg_rows(std::span<const std::uint8_t> bytes, const JpegRowSink& sink);
// The same, possibly reduced as `options` allow (the rows then have the reduced width).
DecodedJpeg decode_jpeg_rows(std::span<const std::uint8_t> bytes, const JpegDecodeOptions& options,
                             const JpegRowSink& sink);
// Reads only the frame header.
[[nodiscard]] JpegHeaderInfo read_jpeg_header(std::span<const std::uint8_t> bytes);
// The same, with the decoded size that `options` lead to (so that a row sink can be prepared for it).
[[nodiscard]] JpegHeaderInfo read_jpeg_header(std::span<const std::uint8_t> bytes, const JpegDecodeOptions& options);

// Baseline JPEG (unless `options` ask for progressive scans), ISLOW DCT, standard (not optimised) Huffman
// tables; deterministic for the same input. `image` has 1 (grayscale) or 3 (RGB) channels.
[[nodiscard]] std::vector<std::uint8_t> encode_jpeg(const RasterU8& image, const JpegEncodeOptions& options);

// encode_jpeg fed row by row, so that the image is never held whole: the same bytes for the same rows.
// The constructor refuses what encode_jpeg refuses; a libjpeg failure throws FormatError.
class JpegRowEncoder {
 public:
  JpegRowEncoder(std::size_t width, std::size_t height, std::size_t channels, const JpegEncodeOptions& options);
  JpegRowEncoder(const JpegRowEncoder&) = delete;
  JpegRowEncoder& operator=(const JpegRowEncoder&) = delete;
  ~JpegRowEncoder();
  // Whole rows (width x channels samples each), continuing where the last call stopped; std::logic_error
  // for rows beyond the image's height, std::invalid_argument for a partial row.
  void write_rows(std::span<const std::uint8_t> rows);
  // The JPEG file, once every row was written (std::logic_error otherwise).
  [[nodiscard]] std::vector<std::uint8_t> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace glintrove::imaging
