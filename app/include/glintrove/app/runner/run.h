#pragma once
// One pipeline run: the pipeline program started for one pair, its progress relayed, its report read,
// its working files removed.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glintrove/app/lib/app_handle.h"
#include "glintrove/app/models/process.h"
#include "glintrove/app/runner/jobs.h"
#include "glintrove/app/runner/paths.h"
#include "glintrove/app/runner/progress.h"
#include "glintrove/common/process.h"

namespace glintrove::app {

// The failure text of a cancelled run; the commands recognise it.
inline constexpr std::string_view CANCELED_RUN_TEXT = "Processing canceled by user.";

struct PipelineRunSettings {
  // Start this program instead of resolving the packaged pipeline (tests and benchmarks).
  std::optional<std::filesystem::path> pipeline_program;
  // Fall back to the development build's pipeline when nothing is packaged.
  bool development_fallback = true;
  std::chrono::milliseconds poll_interval{120};
  // Changes the child runner's options just before the start (tests: a failing reader or line callback).
  std::function<void(common::ProcessOptions&)> adjust_child;
  // How many runs may be going at once (a batch's job count): each needs room for its working files.
  std::size_t concurrent_runs = 1;
  // The memory-backed folder to try for the working files; unset: the user's runtime folder
  // (XDG_RUNTIME_DIR). Tests name their own.
  std::optional<std::filesystem::path> memory_folder;
};

// Width times height from the frame header of the JPEG file at `path`, or nullopt when the file cannot be
// read as a JPEG up to its frame header.
[[nodiscard]] std::optional<std::uint64_t> jpeg_pixel_count(const std::filesystem::path& path);

// The environment entry that caps each pipeline's threads at its share of this process's processors when
// `concurrent_runs` pipelines run at once (each would otherwise start one thread a processor, and on a
// machine with few cores they would take turns); none for a single run, or when the user's environment
// sets the cap already.
[[nodiscard]] std::optional<std::string> pipeline_thread_share(std::size_t concurrent_runs);

// The pipeline's working files are large (the encoder's input alone is 8 bytes per pixel: 190 MB for
// 24 MP) and live only for the run, so they go to a memory-backed folder rather than to a disk, which would
// spend time writing them: `folder` (normally the runtime folder) when it is a memory file system (tmpfs or
// ramfs), a directory of this user's that no one else may write to, and has room for `concurrent_runs`
// runs of `pixels` pixels each besides a reserve. Then the artifacts root inside it; else none, and the runs
// keep the app data folder.
[[nodiscard]] std::optional<std::filesystem::path> memory_backed_artifacts_root(const std::filesystem::path& folder,
                                                                                std::uint64_t pixels,
                                                                                std::size_t concurrent_runs);

// A progress line of the pipeline: "progress:" and a JSON object with string `stage`, `status`, `message`.
struct PipelineProgressLine {
  std::string stage;
  std::string status;
  std::string message;
};

// The raw source used when the options name none: the Apple RAW path on macOS, LibRaw elsewhere.
[[nodiscard]] RawSource default_raw_source();

// The progress line in `line`, or nullopt when it is not one.
[[nodiscard]] std::optional<PipelineProgressLine> parse_progress_line(std::string_view line);

// The shortest decimal text that reads back as `value`, never in exponent form ("1", "0.5", "-0.25").
[[nodiscard]] std::string format_pipeline_number(double value);

// The option arguments after the fixed ones, in the pipeline's order.
void apply_common_pipeline_args(std::vector<std::string>& command, std::string_view raw_source,
                                const std::optional<std::filesystem::path>& apple_raw_probe,
                                const std::optional<std::filesystem::path>& apple_native_helper,
                                std::optional<double> strength, std::optional<double> gain_boost);

// Deletes a run's artifacts folder, then the artifacts root above it when that became empty (nothing
// higher). Gives "Could not remove {directory}: {error}" on failure.
[[nodiscard]] std::optional<std::string> cleanup_artifacts_dir(const std::filesystem::path& artifacts_dir);

// The report the pipeline printed on standard output, any JSON value; an object gets the output path as
// `result_jpg_path` and `output_jpg_path`. The error is "Pipeline returned invalid JSON: ..." with the output.
[[nodiscard]] std::expected<Json, std::string> read_pipeline_report(std::string_view stdout_text,
                                                                    const std::filesystem::path& output_jpg);
// Appends to the report's `warnings` array (made an array when missing or of another type).
void append_warning(Json& report, const std::string& warning);

// Runs the pipeline for one pair and waits for it. The pipeline's working files go to a folder made
// fresh for this run under `paths.artifacts_root`, which the run removes again (and nothing else). Emits
// only the relayed progress events (through `emitter`, when given); the caller registers the job and
// emits the queued and final events. A failure inside the reading of the child's output (a line
// callback that throws) ends the run with "Pipeline helper thread panicked.".
[[nodiscard]] std::expected<ProcessResponse, std::string> run_process_pair(
    AppHandle& handle, const ProcessPairInput& pair, const ProcessOptions& options, const OutputPaths& paths,
    const std::optional<ProgressEmitter>& emitter, const CancelFlag& cancel_flag,
    const PipelineRunSettings& settings = {});

}  // namespace glintrove::app
