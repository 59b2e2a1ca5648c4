#pragma once
// Where a pair's output JPEG and working files go, and whether an output already on disk was made with
// the requested flavor.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_handle.h"
#include "models/process.h"

namespace glintrove::app {

struct OutputPaths {
  std::filesystem::path artifacts_dir;  // app data / "artifacts" / job id / stem
  std::filesystem::path output_jpg;     // where the pipeline writes the HDR JPEG
};

inline constexpr std::string_view FALLBACK_OUTPUT_FOLDER = "UltraHDR Output";

// "_ultraHDR", "_web", "_applefriendly", "_applenative" (an absent flavor counts as Ultra HDR).
[[nodiscard]] std::string_view flavor_suffix(std::optional<OutputFlavor> flavor);
// The stem unchanged when it already ends with the flavor's suffix, else the stem and the suffix.
[[nodiscard]] std::string output_basename_for_flavor(std::string_view stem, std::optional<OutputFlavor> flavor);

// Output paths of one pair. `options.job_id` must be set. Refuses a path that would replace the
// camera's JPEG.
[[nodiscard]] std::expected<OutputPaths, std::string> resolve_output_paths(const AppHandle& handle,
                                                                           const ProcessPairInput& pair,
                                                                           const ProcessOptions& options);

// Whether the file at `path` is an output of the requested flavor, judged by the markers the pipeline
// writes. Never fails: an unreadable file matches nothing.
[[nodiscard]] bool existing_output_matches_requested_flavor(const std::filesystem::path& path,
                                                            std::optional<OutputFlavor> flavor);

}  // namespace glintrove::app
