#pragma once
// The Apple RAW decode source: the platform's RAW engine reached through the helper program
// glintrove_apple_raw_probe, which renders the RAW file upright into a linear half-float RGBA export. This
// unit runs the helper (one software-renderer retry, a time limit, the temporary export directory always
// removed), loads the export as a float rendering whose values above 1.0 are kept, turns it back onto the
// camera JPEG's stored raster, crops it by alignment and measures its exposure against the JPEG.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glintrove/common/process.h"
#include "glintrove/imaging/raster.h"
#include "glintrove/pipeline/align.h"
#include "glintrove/pipeline/normalize.h"
#include "glintrove/pipeline/tools.h"

namespace glintrove::pipeline {

inline constexpr const char* APPLE_RAW_HELPER_NAME = "glintrove_apple_raw_probe";
inline constexpr const char* APPLE_RAW_SOFTWARE_RENDERER_ENV = "GLINTROVE_APPLE_RAW_SOFTWARE_RENDERER";
inline constexpr const char* APPLE_RAW_DECODER_VERSION_ENV = "GLINTROVE_APPLE_RAW_DECODER_VERSION";
inline constexpr const char* APPLE_RAW_TEMP_DIR_PREFIX = "glintrove-apple-raw-";
inline constexpr std::chrono::milliseconds APPLE_RAW_HELPER_TIME_LIMIT{120'000};

inline constexpr std::string_view APPLE_RAW_UNITY_FALLBACK_WARNING =
    "Midtone normalization could not find valid samples; falling back to unity scaling.";

// Reads one environment variable; none when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The running program's environment.
[[nodiscard]] std::optional<std::string> process_environment(const std::string& name);

// ---------------------------------------------------------------------------------------------------------
// Finding the helpers

// The RAW probe (--apple-raw-helper); none when not found.
[[nodiscard]] std::optional<std::filesystem::path> resolve_apple_raw_helper(
    const std::optional<std::string>& explicit_path, const ToolLocations& locations = current_tool_locations());

// ---------------------------------------------------------------------------------------------------------
// Running the helper

// The probe's argument vector (helper first). `software_renderer` unset: from the environment variable
// GLINTROVE_APPLE_RAW_SOFTWARE_RENDERER ("1", "on", "yes", "true" after trimming, any case). A decoder
// version from GLINTROVE_APPLE_RAW_DECODER_VERSION is passed unless it is empty or "default".
[[nodiscard]] std::vector<std::string> build_apple_raw_probe_command(
    const std::filesystem::path& raw_path, const std::filesystem::path& helper_path,
    const std::filesystem::path& export_dir, std::optional<bool> software_renderer,
    const EnvironmentLookup& environment = process_environment);

// What a failed helper run said about itself.
struct AppleRawHelperFailure {
  std::string details;                 // the text that goes into the failure message
  std::optional<std::string> message;  // its JSON "error"
  std::optional<std::string> code;     // its JSON "errorCode"
  std::map<std::string, std::string> diagnostics;
};
// The tool details text of the run, replaced by "error / errorCode" when stdout is a JSON object that
// carries either of them.
[[nodiscard]] AppleRawHelperFailure parse_apple_raw_helper_failure(const std::vector<std::string>& argv,
                                                                   const common::ProcessResult& result);

// True exactly when the failed run was without "--software-renderer", its code is "probeFailed", its
// message contains "produced no output image" (any case) and its diagnostics do not report
// "softwareRenderer" as "true" (any case).
[[nodiscard]] bool should_retry_apple_raw_with_software_renderer(const std::vector<std::string>& argv,
                                                                 const std::optional<std::string>& message,
                                                                 const std::optional<std::string>& code,
                                                                 const std::map<std::string, std::string>& diagnostics);

struct AppleRawDecodeSettings {
  // Production always uses the full limit; tests shorten it (the failure text names the limit in force).
  std::chrono::milliseconds time_limit = APPLE_RAW_HELPER_TIME_LIMIT;
  EnvironmentLookup environment = process_environment;
};

// nlohmann::json members: their destructor gathers nested values in a vector, which throws only when memory
// runs out.
struct AppleRawDecode {          // NOLINT(bugprone-exception-escape)
  imaging::RasterF32 rgb;        // height x width x 3, linear light, upright, values above 1.0 kept
  nlohmann::json helper_result;  // the helper's JSON answer
  // Its "toolVersion" when that is a string, else null (the reports' apple_raw_helper_version).
  [[nodiscard]] nlohmann::ordered_json tool_version() const;
};

// Runs the helper on the RAW file (once more with the software renderer when the retry rule says so) and
// loads its export. Every expected failure is a PipelineError with the user-facing text; the temporary
// directory ("glintrove-apple-raw-*") is removed on every path. A helper that exists but cannot be started
// throws std::runtime_error (an unexpected failure).
[[nodiscard]] AppleRawDecode decode_apple_raw_to_linear_float(const std::filesystem::path& raw_path,
                                                              const std::filesystem::path& helper_path,
                                                              const AppleRawDecodeSettings& settings = {});

// ---------------------------------------------------------------------------------------------------------
// Orientation, alignment and normalization of the float rendering

// The alignment copy: clamped to 0..1, times 65535 in float, truncated (NaN gives 0).
[[nodiscard]] imaging::RasterU16 apple_raw_float_to_rgb16(const imaging::RasterF32& rgb);

struct OrientedAppleRaw {
  imaging::RasterF32 rendering;
  std::vector<std::string> warnings;
  // Set when choosing the orientation already aligned the chosen rendering (its crop, to be reused).
  std::optional<AlignmentCrop> crop;
};
// Turns the upright rendering back by the inverse of the JPEG's EXIF orientation when it must (only the
// turned one contains the JPEG raster) or when its aspect ratio fits better; when both fit and their aspect
// ratios fit equally well (mirrors and the half turn), the turned one is taken only when its alignment score
// beats the unturned one's by at least 0.01.
[[nodiscard]] OrientedAppleRaw orient_apple_raw_to_match_jpeg_raster(imaging::RasterF32 rendering,
                                                                     const imaging::RasterF32& jpeg_raster,
                                                                     const std::filesystem::path& jpeg_path);

// Decodes the JPEG raster, turns the rendering onto it and crops the float rendering at the offset found on
// its 16-bit alignment copy. `rgb_float` holds the crop; `rgb16` stays empty.
[[nodiscard]] AlignmentResult prepare_aligned_inputs_apple_raw(imaging::RasterF32 rendering,
                                                               const std::filesystem::path& jpeg_path);

// Midtone matching against the JPEG raster from a baseline scale of 1.0.
[[nodiscard]] NormalizationResult compute_normalization_result_apple_raw(const imaging::RasterF32& aligned,
                                                                         const imaging::RasterF32& sdr_linear);

// A copy of the rendering times the scale (rounded to float), nothing divided or clipped, with statistics.
[[nodiscard]] DecodeArtifacts normalize_apple_raw_float(const imaging::RasterF32& aligned, double exposure_scale);

// The apple-raw branch of both stages up to normalization.
// nlohmann::json members, as in AppleRawDecode.
struct AppleRawPrepared {     // NOLINT(bugprone-exception-escape)
  AlignmentResult alignment;  // rgb_float and sdr_linear filled
  NormalizationResult normalization;
  nlohmann::json helper_result;
  nlohmann::ordered_json helper_version;  // string or null
};
[[nodiscard]] AppleRawPrepared decode_and_align_apple_raw(const std::filesystem::path& raw_path,
                                                          const std::filesystem::path& jpeg_path,
                                                          const std::filesystem::path& helper_path,
                                                          const AppleRawDecodeSettings& settings = {});

}  // namespace glintrove::pipeline
