#include "glintrove/app/commands/process.h"

#include <fmt/format.h>

#include <thread>

#include "glintrove/app/runner/flavor_support.h"
#include "glintrove/app/runner/jobs.h"
#include "glintrove/app/runner/paths.h"
#include "glintrove/app/runner/progress.h"
#include "glintrove/common/utf8.h"

namespace glintrove::app {

namespace {

// Sleeps for the pause between pairs; a cancel ends it early, as the next pair would be cancelled anyway.
void pause_between_pairs(std::chrono::milliseconds pause, const CancelFlag& flag) {
  const auto end = std::chrono::steady_clock::now() + pause;
  constexpr auto slice = std::chrono::milliseconds(20);
  while (!flag->load(std::memory_order_acquire)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(slice, end - now));
  }
}

ProcessOptions pair_options(const ProcessOptions& options) { return options; }

// Reports every pair from `first` on as cancelled; gives how many it handled.
std::size_t emit_remaining_canceled(AppHandle& handle, const std::string& job_id,
                                    const std::vector<ProcessPairInput>& pairs, std::size_t first,
                                    std::vector<BatchProcessResult>& results) {
  for (std::size_t i = first; i < pairs.size(); ++i) {
    ProgressEmitter(handle, job_id, pairs[i], i + 1, pairs.size()).emit_canceled();
    results.push_back({pairs[i].stem, PairStatus::canceled, std::nullopt, std::nullopt});
  }
  return pairs.size() - first;
}

// A job's registration: its cancel flag, and the entry cleared however the command ends.
class JobRegistration {
 public:
  explicit JobRegistration(std::string job_id)
      : job_id_(std::move(job_id)), flag_(cancel_registry().register_job(job_id_)) {}
  JobRegistration(const JobRegistration&) = delete;
  JobRegistration& operator=(const JobRegistration&) = delete;
  ~JobRegistration() { cancel_registry().clear_job(job_id_); }

  [[nodiscard]] const CancelFlag& flag() const { return flag_; }

 private:
  std::string job_id_;
  CancelFlag flag_;
};

std::expected<ProcessOptions, std::string> options_arg(const Json& args, std::string_view command) {
  const auto it = args.find("options");
  if (it == args.end() || it->is_null()) return ProcessOptions{};
  auto options = process_options_from_json(*it);
  if (!options) return std::unexpected(invalid_args_text("options", command, options.error()));
  return options;
}

}  // namespace

std::string batch_limit_text() {
  return fmt::format(
      "Batch limit is {} matched pairs. Split the folder into smaller batches, or process selected pairs "
      "individually.",
      BATCH_LIMIT);
}

std::string resolve_job_id(const ProcessOptions& options) { return options.job_id ? *options.job_id : new_job_id(); }

std::expected<ProcessResponse, std::string> process_pair(AppHandle& handle, const std::string& dng_path,
                                                         const std::string& jpeg_path, ProcessOptions options,
                                                         const ProcessCommandSettings& settings) {
  const std::string job_id = resolve_job_id(options);
  options.job_id = job_id;

  const std::filesystem::path dng(dng_path);
  const std::string stem = dng.filename().empty() ? std::string() : dng.stem().native();
  if (stem.empty() || !common::is_valid_utf8(stem)) {
    return std::unexpected(fmt::format("Could not derive a file stem from {}", dng_path));
  }
  const ProcessPairInput pair{stem, dng_path, jpeg_path};

  if (options.output_flavor) {
    if (auto ok = ensure_requested_output_flavor_supported(handle, *options.output_flavor); !ok) {
      return std::unexpected(ok.error());
    }
  }

  const JobRegistration job(job_id);
  auto naming = OutputNaming::plan(handle, {pair}, options);
  if (!naming) return std::unexpected(naming.error());
  const OutputPaths& paths = naming->claim(0);

  const ProgressEmitter emitter(handle, job_id, pair, 1, 1);
  emitter.emit_queued();
  auto outcome = run_process_pair(handle, pair, options, paths, emitter, job.flag(), settings.run);
  if (outcome) {
    emitter.emit_completed(outcome->report);
  } else if (outcome.error() == CANCELED_RUN_TEXT) {
    emitter.emit_canceled();
  } else {
    emitter.emit_failed(outcome.error());
  }
  return outcome;
}

std::expected<BatchProcessResponse, std::string> process_batch(AppHandle& handle,
                                                               const std::vector<ProcessPairInput>& pairs,
                                                               ProcessOptions options,
                                                               const ProcessCommandSettings& settings) {
  const std::size_t total = pairs.size();
  if (total > BATCH_LIMIT) return std::unexpected(batch_limit_text());

  const std::string job_id = resolve_job_id(options);
  options.job_id = job_id;
  if (options.output_flavor) {
    if (auto ok = ensure_requested_output_flavor_supported(handle, *options.output_flavor); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // The validation pass: every pair's paths before anything runs, with no two pairs on one output name.
  auto naming = OutputNaming::plan(handle, pairs, pair_options(options));
  if (!naming) return std::unexpected(naming.error());

  auto& registry = cancel_registry();
  const JobRegistration job(job_id);
  BatchProcessResponse response;
  response.job_id = job_id;
  response.total = total;
  response.results.reserve(total);
  const bool skip_existing = options.skip_existing.value_or(false);

  for (std::size_t i = 0; i < total; ++i) {
    const ProcessPairInput& pair = pairs[i];
    if (registry.is_cancelled(job_id)) {
      response.canceled = emit_remaining_canceled(handle, job_id, pairs, i, response.results);
      break;
    }
    const ProgressEmitter emitter(handle, job_id, pair, i + 1, total);
    emitter.emit_queued();
    const ProcessOptions this_pair = pair_options(options);
    const OutputPaths& paths = naming->claim(i);
    std::error_code ec;
    if (skip_existing && std::filesystem::exists(paths.output_jpg, ec) &&
        existing_output_matches_requested_flavor(paths.output_jpg, this_pair.output_flavor)) {
      emitter.emit_skipped(common::path_text(paths.output_jpg));
      response.results.push_back({pair.stem, PairStatus::info, std::nullopt, std::nullopt});
      ++response.skipped;
      continue;
    }

    const bool last = i + 1 == total;
    auto outcome = run_process_pair(handle, pair, this_pair, paths, emitter, job.flag(), settings.run);
    if (outcome) {
      const PairStatus status = report_has_warnings(outcome->report) ? PairStatus::warning : PairStatus::done;
      emitter.emit_completed(outcome->report);
      response.results.push_back({pair.stem, status, std::move(outcome->report), std::nullopt});
      ++response.succeeded;
      if (!last) pause_between_pairs(settings.pause_between_pairs, job.flag());
    } else if (outcome.error() == CANCELED_RUN_TEXT) {
      emitter.emit_canceled();
      response.results.push_back({pair.stem, PairStatus::canceled, std::nullopt, std::nullopt});
      response.canceled = 1 + emit_remaining_canceled(handle, job_id, pairs, i + 1, response.results);
      break;
    } else {
      emitter.emit_failed(outcome.error());
      response.results.push_back({pair.stem, PairStatus::error, std::nullopt, outcome.error()});
      ++response.failed;
      if (!last) pause_between_pairs(settings.pause_between_pairs, job.flag());
    }
  }
  return response;
}

bool cancel_job(const std::string& job_id) { return cancel_registry().cancel_job(job_id); }

void register_process_commands(CommandTable& table, const ProcessCommandSettings& settings) {
  table.add(Command{
      "process_pair",
      {{"dngPath", ArgType::string, false}, {"jpegPath", ArgType::string, false}, {"options", ArgType::object, true}},
      [settings](AppHandle& handle, const Json& args) -> std::expected<Json, std::string> {
        auto options = options_arg(args, "process_pair");
        if (!options) return std::unexpected(options.error());
        auto response = process_pair(handle, args.at("dngPath").get<std::string>(),
                                     args.at("jpegPath").get<std::string>(), std::move(*options), settings);
        if (!response) return std::unexpected(response.error());
        return to_json(*response);
      }});
  table.add(Command{"process_batch",
                    {{"pairs", ArgType::array, false}, {"options", ArgType::object, true}},
                    [settings](AppHandle& handle, const Json& args) -> std::expected<Json, std::string> {
                      auto pairs = process_pair_inputs_from_json(args.at("pairs"));
                      if (!pairs) return std::unexpected(invalid_args_text("pairs", "process_batch", pairs.error()));
                      auto options = options_arg(args, "process_batch");
                      if (!options) return std::unexpected(options.error());
                      auto response = process_batch(handle, *pairs, std::move(*options), settings);
                      if (!response) return std::unexpected(response.error());
                      return to_json(*response);
                    }});
  table.add(Command{"cancel_job",
                    {{"jobId", ArgType::string, false}},
                    [](AppHandle&, const Json& args) -> std::expected<Json, std::string> {
                      return Json(cancel_job(args.at("jobId").get<std::string>()));
                    }});
}

void register_process_commands(CommandTable& table) { register_process_commands(table, ProcessCommandSettings{}); }

}  // namespace glintrove::app
