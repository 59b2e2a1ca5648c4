#pragma once
// The processing commands: process_pair (one pair), process_batch (up to 150 pairs, one after the other or
// several at once) and cancel_job.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glintrove/app/lib/command_table.h"
#include "glintrove/app/models/process.h"
#include "glintrove/app/runner/run.h"

namespace glintrove::app {

inline constexpr std::size_t BATCH_LIMIT = 150;

struct ProcessCommandSettings {
  PipelineRunSettings run;
  // After every run that is not the request's last pair, when the pairs run one after the other.
  std::chrono::milliseconds pause_between_pairs{900};
  // How many pairs of a batch run at once (0 counts as 1). With one, the pairs run one after the other with
  // the pause between them; with more, the next pair starts as soon as a run ends, without a pause. The
  // window's commands keep one: the page has no way to change it.
  std::size_t jobs = 1;
};

// The memory one pipeline run is expected to need at its peak for an image of `pixels` pixels.
[[nodiscard]] std::uint64_t pipeline_memory_estimate(std::uint64_t pixels);

// How many pipelines to run at once when the user leaves it to the program: one per core, but no more than
// `available_bytes` of memory holds at pipeline_memory_estimate of the largest image; never fewer than one.
[[nodiscard]] std::size_t automatic_job_count(std::size_t cores, std::uint64_t available_bytes,
                                              std::uint64_t largest_pixels);

// "Batch limit is 150 matched pairs. Split the folder into smaller batches, or process selected pairs
// individually."
[[nodiscard]] std::string batch_limit_text();

// The options' job id, or a new one ("job-" and the time in milliseconds).
[[nodiscard]] std::string resolve_job_id(const ProcessOptions& options);

// One pair, start to end: queued, relayed progress and one final event; the run's failure text
// (including "Processing canceled by user.") is the command's failure.
[[nodiscard]] std::expected<ProcessResponse, std::string> process_pair(AppHandle& handle, const std::string& dng_path,
                                                                       const std::string& jpeg_path,
                                                                       ProcessOptions options,
                                                                       const ProcessCommandSettings& settings = {});

// The pairs one after the other, or up to `settings.jobs` at once; the results stay in the pairs' order
// either way. A pair's failure does not end the batch; a cancel ends every running pair and reports every
// pair not yet started as cancelled. Fails only before the first pair runs (limit, flavor, output paths).
[[nodiscard]] std::expected<BatchProcessResponse, std::string> process_batch(
    AppHandle& handle, const std::vector<ProcessPairInput>& pairs, ProcessOptions options,
    const ProcessCommandSettings& settings = {});

// Flags a registered job; false when no job has this id.
bool cancel_job(const std::string& job_id);

// The three commands, with `settings` for the runs (tests and the benchmark pass their own).
void register_process_commands(CommandTable& table, const ProcessCommandSettings& settings);

}  // namespace glintrove::app
