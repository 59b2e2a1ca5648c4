#pragma once
// Turning the pair into linear-light rasters: the RAW file's exposure and crop tags, the LibRaw rendering,
// the camera JPEG in linear light, and the luma that alignment and normalization share.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "glintrove/imaging/raster.h"
#include "glintrove/pipeline/choices.h"
#include "glintrove/pipeline/exposure_metadata.h"

namespace glintrove::pipeline {

struct PipelineOptions;

// Luma weights (BT.709), in this order wherever luma is computed.
inline constexpr float LUMA_R = 0.2126F;
inline constexpr float LUMA_G = 0.7152F;
inline constexpr float LUMA_B = 0.0722F;

struct RawSourceChoice {
  RawSource source = RawSource::libraw;
  std::optional<std::filesystem::path> helper_path;  // the Apple RAW probe, for RawSource::apple_raw
};

// The decode source for this run. "apple-raw" fails off macOS ("Apple RAW decode requested but this is not
// macOS.") before any helper lookup; there is never a fallback to LibRaw.
[[nodiscard]] RawSourceChoice resolve_raw_source(const PipelineOptions& options);

// The RAW file's exposure and crop tags through exiftool. Never fails: a missing exiftool gives defaults
// (orientation from the file itself); a failing one or unreadable output gives defaults and one warning.
[[nodiscard]] ExposureMetadata read_exposure_metadata(const std::filesystem::path& raw_path);
// The same with an explicit exiftool (none: as if exiftool were not installed).
[[nodiscard]] ExposureMetadata read_exposure_metadata(const std::filesystem::path& raw_path,
                                                      const std::optional<std::filesystem::path>& exiftool);
// The Orientation tag (274) of the RAW file's first TIFF image directory; 1 on any failure.
[[nodiscard]] int read_image_orientation_fallback(const std::filesystem::path& raw_path);

struct RawDecode {
  imaging::RasterU16 rendering;
  // What the lens corrections did: opcodes skipped, lists refused, and one line naming the corrections
  // that changed the rendering. Empty for a file without opcode lists.
  std::vector<std::string> warnings;
};
// LibRaw's linear 16-bit rendering (height x width x 3, sensor raster orientation, not turned), with the
// lens corrections of the file's opcode lists applied in the DNG's order: OpcodeList1 and OpcodeList2 on the
// raw samples between LibRaw's unpacking and processing, OpcodeList3 on the rendering (see lens_corrections.h).
// Throws when LibRaw cannot open, unpack or process the file.
[[nodiscard]] RawDecode decode_dng_rendering(const std::filesystem::path& raw_path,
                                             Demosaic demosaic = DEFAULT_DEMOSAIC);
// The same rendering without the warnings.
[[nodiscard]] imaging::RasterU16 decode_dng_to_linear_rgb16(const std::filesystem::path& raw_path);

// The JPEG's stored raster (EXIF orientation not applied, ICC ignored) as linear-light floats 0..1.
[[nodiscard]] imaging::RasterF32 decode_jpeg_to_linear_rgb(const std::filesystem::path& jpeg_path);
// The same raster in its 8-bit sRGB codes (JpegRaster reads them as the linear floats above).
[[nodiscard]] imaging::RasterU8 decode_jpeg_rgb8(const std::filesystem::path& jpeg_path);

// 0.2126 R + 0.7152 G + 0.0722 B per pixel (height x width x 1), in 32-bit floats.
[[nodiscard]] imaging::RasterF32 bt709_luma(const imaging::RasterF32& rgb);
// value / 65535 in float for every 16-bit code: the same float as the division, looked up rather than
// divided per sample (65536 entries).
[[nodiscard]] const std::vector<float>& unit_u16_table();
// Luma of a 16-bit rendering, each value multiplied by `scale` after the weighted sum.
[[nodiscard]] imaging::RasterF32 bt709_luma(const imaging::RasterU16& rgb, float scale);

// Coercions of exiftool's JSON tag values (absent values are passed as null).
[[nodiscard]] double coerce_float(const nlohmann::json& value, double fallback);
[[nodiscard]] std::optional<std::string> coerce_optional_text(const nlohmann::json& value);
// Items of a JSON array, or of a text split at commas and white space; each truncated towards zero.
[[nodiscard]] std::optional<std::vector<int>> coerce_int_tuple(const nlohmann::json& value, std::size_t length);
[[nodiscard]] int coerce_orientation(const nlohmann::json& value, int fallback);

// The ExposureMetadata of one exiftool answer (stdout of the tag read), with the fallback orientation.
[[nodiscard]] ExposureMetadata exposure_metadata_from_exiftool_output(const std::string& stdout_text,
                                                                      int fallback_orientation);

}  // namespace glintrove::pipeline
