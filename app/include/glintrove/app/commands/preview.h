#pragma once
// output_preview: small previews of an output (a gain-map JPEG) for the page: its primary image and its
// gain map, each turned upright and at most OUTPUT_PREVIEW_LONG_EDGE pixels on the long edge.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "glintrove/app/lib/command_table.h"

namespace glintrove::app {

inline constexpr int OUTPUT_PREVIEW_LONG_EDGE = 480;
inline constexpr int OUTPUT_PREVIEW_JPEG_QUALITY = 85;
// Ceiling on the decoder's whole-image buffers. Baseline images never need them; a progressive one keeps
// its full-size coefficients (about 3 bytes a pixel for 4:2:0), so this admits about 170 megapixels.
inline constexpr std::size_t OUTPUT_PREVIEW_DECODE_MEMORY = std::size_t{512} << 20;
// Larger files are refused before they are read (the file is read whole).
inline constexpr std::uint64_t OUTPUT_PREVIEW_MAX_FILE_BYTES = std::uint64_t{1} << 30;

struct OutputPreview {
  std::string primary;   // "data:image/jpeg;base64,..."
  std::string gain_map;  // the same form; grayscale when the gain map is
};

// Reads the file at `path`, finds the primary and the gain-map image through its MPF index, decodes each
// reduced (never the whole full-size image at once), scales it to fit the long edge without enlarging it,
// turns both by the primary's EXIF orientation and encodes them as baseline JPEGs. Failures:
// "Could not read {path}: {reason}", "{path} is not a gain-map JPEG: {reason}",
// "Could not decode the {primary|gain-map} image in {path}: {reason}".
[[nodiscard]] std::expected<OutputPreview, std::string> output_preview(const std::string& path);

// { "primary": ..., "gainMap": ... } in this order.
[[nodiscard]] Json to_json(const OutputPreview& preview);

}  // namespace glintrove::app
