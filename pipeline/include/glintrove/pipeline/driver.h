#pragma once
// The stage driver: the program's entry point, the two stages, and the steps they share.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "glintrove/pipeline/align.h"
#include "glintrove/pipeline/cli.h"
#include "glintrove/pipeline/exposure_metadata.h"
#include "glintrove/pipeline/normalize.h"
#include "glintrove/pipeline/report.h"
#include "glintrove/pipeline/tuning.h"

namespace glintrove::pipeline {

inline constexpr const char* DEFAULT_RGBA1010102_NAME = "hdr_intent_rgba1010102.raw";
inline constexpr const char* DEFAULT_RGBAHALFFLOAT_NAME = "hdr_intent_rgbahalffloat.raw";
inline constexpr const char* DEFAULT_STRIPPED_JPEG_NAME = "base_clean.jpg";
inline constexpr const char* DEFAULT_OUTPUT_JPEG_NAME = "output_ultrahdr.jpg";
inline constexpr const char* DEFAULT_RESULT_JPEG_NAME = "result_hdr.jpg";
inline constexpr const char* DEFAULT_GAINMAP_NAME = "gainmap.jpg";
inline constexpr const char* APPLE_NATIVE_SOURCE_JPEG_NAME = "apple_native_source_ultrahdr.jpg";

// Called at the start of each named step of a stage (for benchmarks and diagnostics); may be empty.
using StepObserver = std::function<void(std::string_view step)>;

struct CommonPaths {
  std::filesystem::path raw;
  std::filesystem::path jpg;
  std::filesystem::path output_dir;
};
// Absolute, "~"-expanded, link-resolved RAW and JPEG paths and the output directory (created). Throws
// PipelineError "RAW file not found: {path}" / "JPEG file not found: {path}".
[[nodiscard]] CommonPaths resolve_common_paths(const PipelineOptions& options);
// --output-raw (its parent created) or the output directory's "hdr_intent_rgba1010102.raw".
[[nodiscard]] std::filesystem::path decode_output_path(const PipelineOptions& options,
                                                       const std::filesystem::path& output_dir);

struct FullOutputPaths {
  std::filesystem::path hdr_raw;
  std::filesystem::path stripped_jpg;
  std::filesystem::path output_jpg;
  std::filesystem::path result_jpg;
  std::filesystem::path gainmap_jpg;
  std::filesystem::path apple_native_source_jpg;
};
// The full stage's artifact paths; creates the parent directory of `output_jpg`.
[[nodiscard]] FullOutputPaths full_output_paths(const PipelineOptions& options, const std::filesystem::path& output_dir);

// What both stages hold after shadow shaping: the HDR intent and everything the reports need of the steps
// that made it. The alignment's rasters have been released.
struct HdrIntent {
  DecodeArtifacts artifacts;  // shadow-shaped raster; statistics taken before shaping
  ExposureMetadata metadata;
  AlignmentResult alignment;
  NormalizationResult normalization;
  double total_hdr_ev_offset = 0.0;
  double effective_exposure_scale = 1.0;
  std::string raw_source_requested;
  std::string raw_source_used;
  nlohmann::ordered_json apple_raw_helper_version;  // null on the LibRaw path

  // Metadata warnings, then alignment warnings, then normalization warnings.
  [[nodiscard]] std::vector<std::string> warnings() const;
};

// From the "decode_started" progress line through shadow shaping: resolve the decode source, decode and
// align, normalize, apply the HDR offset (with the Apple boost for the Apple flavors), build the artifacts
// and shape the shadows, releasing each full-size raster after its last use.
[[nodiscard]] HdrIntent prepare_hdr_intent(const PipelineOptions& options, const CommonPaths& paths,
                                           const EncodeTuning& tuning, const ProgressReporter& reporter,
                                           const StepObserver& observer = {});

// The decode stage: the HDR intent packed as RGBA1010102 into the raw dump, and its report.
[[nodiscard]] DecodeReport run_decode(const PipelineOptions& options, const ProgressReporter& reporter,
                                      const StepObserver& observer = {});
// The full stage: the HDR intent encoded over the base JPEG into a gain-map JPEG that carries the camera's
// metadata in the requested flavor, validated before it reaches `output_jpg`. The output is written under
// a temporary name beside the final path and renamed into place only after validation (and, for the
// flavors that keep the camera's image, the primary image check) passed; a failed run removes it, so the
// final path never holds an unfinished file and a good earlier output survives. An `--output-jpg` that
// names the input JPEG or RAW file is refused before any work.
[[nodiscard]] FullReport run_full(const PipelineOptions& options, const ProgressReporter& reporter,
                                  const StepObserver& observer = {});

// The program: parses `args` (without the program name), runs the stage, prints the report or the
// failure, and gives the exit status (0 success, 1 pipeline failure, 2 invalid command line, 3 any other
// failure).
[[nodiscard]] int pipeline_main(const std::vector<std::string>& args);

}  // namespace glintrove::pipeline
