#pragma once
// The processing commands: process_pair (one pair), process_batch (up to 150 pairs, one after the other)
// and cancel_job.

#include <chrono>
#include <cstddef>
#include <expected>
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
  // After every run that is not the request's last pair.
  std::chrono::milliseconds pause_between_pairs{900};
};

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

// The pairs one after the other; a pair's failure does not end the batch, a cancel reports every
// remaining pair as cancelled. Fails only before the first pair runs (limit, flavor, output paths).
[[nodiscard]] std::expected<BatchProcessResponse, std::string> process_batch(
    AppHandle& handle, const std::vector<ProcessPairInput>& pairs, ProcessOptions options,
    const ProcessCommandSettings& settings = {});

// Flags a registered job; false when no job has this id.
bool cancel_job(const std::string& job_id);

// The three commands, with `settings` for the runs (tests and the benchmark pass their own).
void register_process_commands(CommandTable& table, const ProcessCommandSettings& settings);

}  // namespace glintrove::app
