#pragma once
// Where a pair's output JPEG and working files go, and whether an output already on disk was made with
// the requested flavor.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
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
  // The output name carries a number because another pair of the same request has the plain name, or the
  // file of that name is another camera JPEG's output.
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

// Who made the file at an output path, judged by the source mark an output carries (imaging/source_marker.h).
enum class OutputOwner {
  none,           // no file there
  this_jpeg,      // an output made from this camera JPEG (its image data)
  other_jpeg,     // an output made from another camera JPEG
  unknown,        // a gain-map file without a mark (an older output), a link (the output replaces the link, not
                  // what it points to), or a camera JPEG that cannot be read
  not_an_output,  // a file with neither a mark nor a gain map: a camera JPEG or another program's file
};

// Names the outputs of one request so that no run replaces another shot's output. The plan is
// resolve_batch_output_paths; then, as each pair comes to run, `claim` looks at the files: the planned file
// when it is absent or this pair's own; else this pair's own output from an earlier request under its plain
// name or a number; else the planned file when it has no mark but a gain map (an older output counts as the
// pair's own, as it always did); else (the planned file is another camera JPEG's output: two shots with one name
// in different folders, processed in different requests; or no output at all, such as a camera JPEG whose name
// ends in the suffix) the first numbered name that no pair of the request has and no file holds. The claim is made just
// before the run, so the cost of reading files is spread over the run.
class OutputNaming {
 public:
  [[nodiscard]] static std::expected<OutputNaming, std::string> plan(const AppHandle& handle,
                                                                     const std::vector<ProcessPairInput>& pairs,
                                                                     const ProcessOptions& options);

  // Every pair's paths as planned, before any claim.
  [[nodiscard]] const std::vector<OutputPaths>& planned() const { return paths_; }
  // The paths pair `index` writes to (checked once; later calls give the same answer).
  const OutputPaths& claim(std::size_t index);

 private:
  std::vector<ProcessPairInput> pairs_;
  std::optional<OutputFlavor> flavor_;
  std::vector<OutputPaths> paths_;
  std::vector<std::filesystem::path> plain_;  // each pair's output name without a number
  std::vector<bool> claimed_;
  std::set<std::string> taken_;         // the request's camera files and every planned output name
  std::set<std::string> camera_files_;  // the request's camera files
  std::set<std::string> claimed_names_;
  std::map<std::string, std::vector<std::filesystem::path>> listings_;  // folder -> its files, read once

  const std::vector<std::filesystem::path>& files_in(const std::filesystem::path& folder);
  // The files in pair `index`'s output folder with its plain output name or that name with a number, in
  // number order (plain first); letter case aside.
  std::vector<std::filesystem::path> existing_names(std::size_t index);
};

// Who made the file at `output`, for the pair whose camera JPEG is `camera_jpeg`. `camera_fingerprint` caches
// the camera JPEG's fingerprint between calls for one pair (it is read only when a marked file is found).
[[nodiscard]] OutputOwner output_owner(const std::filesystem::path& output, const std::filesystem::path& camera_jpeg,
                                       std::optional<std::optional<std::string>>& camera_fingerprint);

// Whether the file at `path` is an output of the requested flavor, judged by the markers the pipeline
// writes. Never fails: an unreadable file matches nothing.
[[nodiscard]] bool existing_output_matches_requested_flavor(const std::filesystem::path& path,
                                                            std::optional<OutputFlavor> flavor);

}  // namespace glintrove::app
