#pragma once
// The stage driver: the program's entry point, the two stages, and the steps they share.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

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
[[nodiscard]] FullOutputPaths full_output_paths(const PipelineOptions& options,
                                                const std::filesystem::path& output_dir);

// What both stages hold from normalization on: the aligned rasters (until the artifacts are built from
// them), the HDR intent, and everything the reports need of the steps that made it. Its nlohmann::json
// members' destructors throw only when memory runs out.
struct HdrIntent {  // NOLINT(bugprone-exception-escape)
  // The shadow-shaped raster with the statistics taken before shaping; the raster stays empty when the
  // intent was streamed (stream_hdr_intent).
  DecodeArtifacts artifacts;
  ExposureMetadata metadata;
  std::vector<std::string> decode_warnings;  // the lens corrections of the DNG's opcode lists (LibRaw path)
  AlignmentResult alignment;
  NormalizationResult normalization;
  double total_hdr_ev_offset = 0.0;
  double effective_exposure_scale = 1.0;
  RawSource raw_source_requested = RawSource::libraw;
  RawSource raw_source_used = RawSource::libraw;
  nlohmann::ordered_json apple_raw_helper_version;  // null on the LibRaw path

  // Metadata warnings, then decode warnings, then alignment warnings, then normalization warnings.
  [[nodiscard]] std::vector<std::string> warnings() const;
};

// From the "decode_started" progress line through the normalization warnings: resolve the decode source,
// decode and align, normalize, apply the HDR offset (with the Apple boost for the Apple flavors). The
// aligned rendering and the JPEG raster stay in `alignment` for one of the two calls below. `camera_header`
// is the camera JPEG's (read_camera_jpeg_header).
[[nodiscard]] HdrIntent prepare_hdr_intent(const PipelineOptions& options, const CommonPaths& paths,
                                           const EncodeTuning& tuning,
                                           const std::optional<imaging::JpegHeaderInfo>& camera_header,
                                           const ProgressReporter& reporter, const StepObserver& observer = {});
// Builds the artifacts and shapes the shadows into `intent.artifacts`, releasing the aligned rasters.
void build_shaped_intent(HdrIntent& intent, const StepObserver& observer = {});
// The same intent handed to `sink` band by band in raster order, without holding it whole where the
// rendering allows (the LibRaw path); `intent.artifacts` then carries only its size and statistics. The
// aligned rasters are released.
void stream_hdr_intent(HdrIntent& intent, const IntentBandSink& sink, const StepObserver& observer = {});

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
