#pragma once
// Where a pair's output JPEG and working files go, and whether an output already on disk was made with
// the requested flavor.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glintrove/app/lib/app_handle.h"
#include "glintrove/app/models/process.h"

namespace glintrove::app {

struct OutputPaths {
  // app data / "artifacts": each run makes a fresh folder of its own in it for the pipeline's working
  // files and removes only that folder.
  std::filesystem::path artifacts_root;
  // The start of that folder's name: the job id and the stem reduced to safe characters, so that neither
  // can name another place ("..", "/", an absolute path); the run adds a unique ending.
  std::string artifacts_prefix;
  std::filesystem::path output_jpg;  // where the pipeline writes the HDR JPEG
  // The output name carries a number because another pair of the same batch has the plain name.
  bool numbered = false;
};

inline constexpr std::string_view FALLBACK_OUTPUT_FOLDER = "UltraHDR Output";

// "_ultraHDR", "_web", "_applefriendly", "_applenative" (an absent flavor counts as Ultra HDR).
[[nodiscard]] std::string_view flavor_suffix(std::optional<OutputFlavor> flavor);
// The stem unchanged when it already ends with the flavor's suffix, else the stem and the suffix.
[[nodiscard]] std::string output_basename_for_flavor(std::string_view stem, std::optional<OutputFlavor> flavor);

// The application data directory, or "Could not resolve the app data directory: " and the reason.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_app_data_dir(const AppHandle& handle);

// `text` reduced to a safe file-name part: ASCII letters, digits, "-", "_" and "." kept, every other byte
// "_", at most 48 bytes.
[[nodiscard]] std::string artifacts_name_part(std::string_view text);

// Output paths of one pair. `options.job_id` must be set. The output name comes from the JPEG file's own
// name, never from the pair's `stem`. Refuses a path that would replace the camera's JPEG.
[[nodiscard]] std::expected<OutputPaths, std::string> resolve_output_paths(const AppHandle& handle,
                                                                           const ProcessPairInput& pair,
                                                                           const ProcessOptions& options);

// Output paths of every pair of one request, in order; the first failure is the answer. No two pairs
// share an output file, and no output lands on a camera file of the request: a pair whose output path
// (letter case aside) is taken by an earlier pair, or is one of the request's RAW or JPEG files, gets
// "-2", "-3", ... (the first number still free) before the flavor suffix, e.g. IMG_1-2_ultraHDR.JPG.
// Numbers follow the request's order, so the same request gives the same names every time.
[[nodiscard]] std::expected<std::vector<OutputPaths>, std::string> resolve_batch_output_paths(
    const AppHandle& handle, const std::vector<ProcessPairInput>& pairs, const ProcessOptions& options);

// Whether the file at `path` is an output of the requested flavor, judged by the markers the pipeline
// writes. Never fails: an unreadable file matches nothing.
[[nodiscard]] bool existing_output_matches_requested_flavor(const std::filesystem::path& path,
                                                            std::optional<OutputFlavor> flavor);

}  // namespace glintrove::app
