#pragma once
// The gain-map JPEG container: a primary JPEG whose header carries the XMP (hdrgm version and container
// directory), the ISO 21496-1 version record and an MPF index, followed directly by the gain-map JPEG
// with its own XMP and full ISO 21496-1 record.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gainmap/metadata.h"
#include "glintrove/imaging/jpeg_segments.h"

namespace gainmap {

using Bytes = std::vector<std::uint8_t>;

// Builds the whole file from the base JPEG's structure and the encoded gain-map JPEG (SOI first).
// The primary keeps the base's tables and scan byte for byte and its APP and COM segments (its XMP,
// MPF and ISO 21496-1 segments are replaced). Throws Error when a segment cannot be built.
[[nodiscard]] Bytes assemble_gain_map_jpeg(const glintrove::imaging::JpegStructure& base,
                                           std::span<const std::uint8_t> gain_map_jpeg,
                                           const GainMapMetadata& metadata);

struct GainMapJpeg {
  std::span<const std::uint8_t> gain_map;  // the gain-map JPEG, SOI through its end
  std::size_t gain_map_offset = 0;         // its file position
  GainMapMetadata metadata;                // validated
  bool from_iso = false;                   // read from the ISO 21496-1 record (else from the XMP)
};

// Finds the gain-map image of a file and reads its metadata, from headers only: through the MPF index
// (wherever its segment stands before the scan), else the container directory, else the image directly
// after the primary. Prefers the ISO 21496-1 record to the hdrgm XMP. Throws imaging::FormatError with a
// one-line reason for anything that is not a valid gain-map JPEG.
[[nodiscard]] GainMapJpeg read_gain_map_jpeg(std::span<const std::uint8_t> file);

}  // namespace gainmap
