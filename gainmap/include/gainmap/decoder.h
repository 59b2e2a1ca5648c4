#pragma once
// Reading gain-map JPEGs back: the probe's metadata text and the reconstruction of the HDR rendition.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gainmap/metadata.h"

namespace gainmap {

// The probe's report of a valid gain-map JPEG's metadata, linear values in "%g" form, one key a line
// (three numbers on a line when the channels differ).
[[nodiscard]] std::string probe_text(const GainMapMetadata& metadata);

struct DecodedHdr {
  int width = 0;
  int height = 0;
  std::vector<std::uint16_t> rgba;  // packed RGBA half floats, linear, 1.0 = SDR white, alpha 1.0
};

// Applies the gain map to the primary image at full display headroom. The map is upsampled bilinearly
// between sample centres. Throws imaging::FormatError for files that are not valid gain-map JPEGs.
[[nodiscard]] DecodedHdr decode_gain_map_jpeg(std::span<const std::uint8_t> file);

}  // namespace gainmap
