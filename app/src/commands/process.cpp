/*
 * Runs the pipeline on one pair or on a batch, reports each pair's progress as events, and offers
 * both, with cancelling, as commands. A batch checks the limit and the requested flavor, plans all
 * output names, registers the job's cancel flag, then runs its pairs in sequence or on threads,
 * and finally counts the results. Problems found before the runs fail the whole call, while a run
 * that returns an error becomes that pair's result and the batch goes on. The batch's state is
 * shared by reference through BatchContext, so the runs must all have ended before process_batch
 * returns.
 */
#include "glintrove/app/commands/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <system_error>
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
  // The pause is slept in slices of at most 20 ms with the flag read before each, so a cancel is
  // noticed within about one slice. A pause of zero returns at once.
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
  // Event indexes count from 1, hence i + 1. The caller must keep first at or below the number of
  // pairs, since the returned difference is unsigned; when they are equal, nothing is emitted and
  // the result is 0.
  for (std::size_t i = first; i < pairs.size(); ++i) {
    ProgressEmitter(handle, job_id, pairs[i], i + 1, pairs.size()).emit_canceled();
    results.push_back({pairs[i].stem, PairStatus::canceled, std::nullopt, std::nullopt});
  }
  return pairs.size() - first;
}

// A job's registration: its cancel flag, and the entry cleared however the command ends.
class JobRegistration {
 public:
  // The id is moved into job_id_ and the flag is then registered under that member, so job_id_ has
  // to stay declared before flag_.
  explicit JobRegistration(std::string job_id)
      : job_id_(std::move(job_id)), flag_(cancel_registry().register_job(job_id_)) {}
  // A copy would clear the registry entry in its own destructor while the job was still running.
  JobRegistration(const JobRegistration&) = delete;
  JobRegistration& operator=(const JobRegistration&) = delete;
  ~JobRegistration() { cancel_registry().clear_job(job_id_); }

  [[nodiscard]] const CancelFlag& flag() const { return flag_; }

 private:
  std::string job_id_;
  CancelFlag flag_;
};

// Reports the end of one pair's run and gives its result.
BatchProcessResult finish_run(const ProcessPairInput& pair, const ProgressEmitter& emitter,
                              std::expected<ProcessResponse, std::string> outcome) {
  if (outcome) {
    // The status and the event both read the report, so they come before the move into the result.
    const PairStatus status = report_has_warnings(outcome->report) ? PairStatus::warning : PairStatus::done;
    emitter.emit_completed(outcome->report);
    return {pair.stem, status, std::move(outcome->report), std::nullopt};
  }
  // A canceled run comes back as an error with this exact text, so the comparison is all that
  // separates it from a failure.
  if (outcome.error() == CANCELED_RUN_TEXT) {
    emitter.emit_canceled();
    return {pair.stem, PairStatus::canceled, std::nullopt, std::nullopt};
  }
  emitter.emit_failed(outcome.error());
  return {pair.stem, PairStatus::error, std::nullopt, outcome.error()};
}

// The response's counts, from its results.
void count_results(BatchProcessResponse& response) {
  for (const BatchProcessResult& result : response.results) {
    switch (result.status) {
      case PairStatus::done:
      // A pair that finished with warnings still counts as succeeded, and info stands for a
      // skipped one.
      case PairStatus::warning:
        ++response.succeeded;
        break;
      case PairStatus::error:
        ++response.failed;
        break;
      case PairStatus::info:
        ++response.skipped;
        break;
      case PairStatus::canceled:
        ++response.canceled;
        break;
      default:
        break;
    }
  }
}

// What a batch run needs besides its pairs.
struct BatchContext {
  // Mostly references, so the objects behind them must outlive every run. They are process_batch's
  // locals and arguments, and both run functions wait for their pairs before returning.
  AppHandle& handle;
  const std::string& job_id;
  const std::vector<ProcessPairInput>& pairs;
  const ProcessOptions& options;
  OutputNaming& naming;
  const CancelFlag& flag;
  const ProcessCommandSettings& settings;
  bool skip_existing;
};

// Emits the queued event, claims the pair's output and, with skip-existing, skips a pair whose output is
// there: gives the skip's result, or nullopt when the pair is to run.
std::optional<BatchProcessResult> prepare_pair(BatchContext& batch, std::size_t i, const OutputPaths*& paths) {
  const ProcessPairInput& pair = batch.pairs[i];
  const ProgressEmitter emitter(batch.handle, batch.job_id, pair, i + 1, batch.pairs.size());
  emitter.emit_queued();
  // The claim comes before the skip test because that test needs the output path. The caller keeps
  // this pointer while the pair runs, and in a parallel batch later pairs are claimed meanwhile,
  // so what claim returns must not move.
  paths = &batch.naming.claim(i);
  std::error_code ec;
  // An error while looking for the file counts as absent, so the pair runs. It also runs when the
  // file is there but does not match the requested flavor.
  if (batch.skip_existing && std::filesystem::exists(paths->output_jpg, ec) &&
      existing_output_matches_requested_flavor(paths->output_jpg, batch.options.output_flavor)) {
    emitter.emit_skipped(common::path_text(paths->output_jpg));
    return BatchProcessResult{pair.stem, PairStatus::info, std::nullopt, std::nullopt};
  }
  return std::nullopt;
}

// The pairs one after the other, with the pause between runs.
void run_one_after_another(BatchContext& batch, std::vector<BatchProcessResult>& results) {
  const std::size_t total = batch.pairs.size();
  for (std::size_t i = 0; i < total; ++i) {
    // This catches a cancel that came during the pause or while earlier pairs were being skipped;
    // the current pair is then reported as canceled too.
    if (cancel_registry().is_cancelled(batch.job_id)) {
      emit_remaining_canceled(batch.handle, batch.job_id, batch.pairs, i, results);
      return;
    }
    const OutputPaths* paths = nullptr;
    if (auto skipped = prepare_pair(batch, i, paths)) {
      results.push_back(std::move(*skipped));
      // A skipped pair did no work, so no pause follows it.
      continue;
    }
    const ProcessPairInput& pair = batch.pairs[i];
    const ProgressEmitter emitter(batch.handle, batch.job_id, pair, i + 1, total);
    results.push_back(finish_run(
        pair, emitter,
        run_process_pair(batch.handle, pair, batch.options, *paths, emitter, batch.flag, batch.settings.run)));
    // One canceled run ends the batch: this pair has reported itself already, so the rest are
    // reported from i + 1.
    if (results.back().status == PairStatus::canceled) {
      emit_remaining_canceled(batch.handle, batch.job_id, batch.pairs, i + 1, results);
      return;
    }
    if (i + 1 < total) pause_between_pairs(batch.settings.pause_between_pairs, batch.flag);
  }
}

// Up to `jobs` pairs at once, each run on a thread of its own; the next pair starts as soon as a run ends.
// This thread claims the outputs, in the pairs' order, as it does with one job; the results keep that order.
void run_in_parallel(BatchContext& batch, std::size_t jobs, std::vector<BatchProcessResult>& results) {
  const std::size_t total = batch.pairs.size();
  // One slot per pair lets runs finish in any order while the results keep the pairs' order. A
  // slot still empty at the end marks a pair that never started.
  std::vector<std::optional<BatchProcessResult>> slots(total);
  std::vector<std::thread> threads(total);
  // Guards running, ended, run_canceled and the slots the workers fill. The thread objects are
  // touched only by the calling thread.
  std::mutex mutex;
  std::condition_variable run_ended;
  std::size_t running = 0;
  std::vector<std::size_t> ended;  // pairs whose thread has finished and is not yet joined
  bool run_canceled = false;

  const auto run_pair = [&](std::size_t i, const OutputPaths& paths) {
    const ProcessPairInput& pair = batch.pairs[i];
    const ProgressEmitter emitter(batch.handle, batch.job_id, pair, i + 1, total);
    BatchProcessResult result;
    try {
      result = finish_run(
          pair, emitter,
          run_process_pair(batch.handle, pair, batch.options, paths, emitter, batch.flag, batch.settings.run));
    } catch (const std::exception& error) {
      // A thread of its own has nobody above it to catch this: the pair fails, the batch goes on.
      result = finish_run(pair, emitter, std::unexpected(fmt::format("The run failed unexpectedly: {}", error.what())));
    }
    const std::lock_guard lock(mutex);
    if (result.status == PairStatus::canceled) run_canceled = true;
    slots[i] = std::move(result);
    // The count drops in the same locked section that stores the result, so whoever sees running
    // at 0 also finds every finished slot filled.
    --running;
    ended.push_back(i);
    run_ended.notify_all();
  };
  // Called with the lock held, and returns with it held. It is released during the joins so that
  // other workers can record their ends meanwhile.
  const auto join_ended = [&](std::unique_lock<std::mutex>& lock) {
    std::vector<std::size_t> joinable;
    joinable.swap(ended);
    lock.unlock();
    for (const std::size_t i : joinable) {
      // A pair that ran on the calling thread is listed as ended too, but has no thread to join.
      if (threads[i].joinable()) threads[i].join();
    }
    lock.lock();
  };

  std::size_t next = 0;
  for (; next < total; ++next) {
    {
      std::unique_lock lock(mutex);
      // With jobs at 2, the third pair waits here until one of the first two ends. Only this
      // thread raises running, so the condition still holds after join_ended has let go of the
      // lock and taken it back.
      run_ended.wait(lock, [&] { return running < jobs; });
      join_ended(lock);
      if (run_canceled) break;
    }
    // A cancel may have been requested before any run has noticed it, so the registry is asked as
    // well as run_canceled.
    if (cancel_registry().is_cancelled(batch.job_id)) break;
    const OutputPaths* paths = nullptr;
    if (auto skipped = prepare_pair(batch, next, paths)) {
      // No worker exists for this pair, so its slot can be written without the lock.
      slots[next] = std::move(*skipped);
      continue;
    }
    {
      const std::lock_guard lock(mutex);
      // Counted before the thread starts, because the worker lowers the count when it ends; a
      // quick run could otherwise take the unsigned count below zero.
      ++running;
    }
    try {
      // std::thread copies its arguments, so std::cref is what passes the claimed paths by
      // reference.
      threads[next] = std::thread(run_pair, next, std::cref(*paths));
    } catch (const std::system_error&) {
      // run_pair lowers the count and lists the pair as ended here too, which balances the
      // increment above. No further pair starts until it returns.
      run_pair(next, *paths);  // no thread to be had: this pair runs here
    }
  }
  {
    // Reached after a cancel as well: started runs must end and be joined before the locals they
    // use go away, and destroying a joinable std::thread would terminate the program.
    std::unique_lock lock(mutex);
    run_ended.wait(lock, [&] { return running == 0; });
    join_ended(lock);
  }
  for (std::size_t i = 0; i < total; ++i) {
    if (slots[i]) {
      results.push_back(std::move(*slots[i]));
    } else {
      // Never started: the batch was cancelled before its turn.
      ProgressEmitter(batch.handle, batch.job_id, batch.pairs[i], i + 1, total).emit_canceled();
      results.push_back({batch.pairs[i].stem, PairStatus::canceled, std::nullopt, std::nullopt});
    }
  }
}

std::expected<ProcessOptions, std::string> options_arg(const Json& args, std::string_view command) {
  // Absent and null options both mean the defaults; only a value that fails to parse is an error.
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

// A caller that picks its own id can pass it to cancel_job while the run is still going.
std::string resolve_job_id(const ProcessOptions& options) { return options.job_id ? *options.job_id : new_job_id(); }

std::expected<ProcessResponse, std::string> process_pair(AppHandle& handle, const std::string& dng_path,
                                                         const std::string& jpeg_path, ProcessOptions options,
                                                         const ProcessCommandSettings& settings) {
  const std::string job_id = resolve_job_id(options);
  options.job_id = job_id;

  const std::filesystem::path dng(dng_path);
  // A path ending in a slash has no filename and so gives an empty stem, which is refused below.
  // "a.b.dng" gives "a.b".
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

  // Holds the registration until the function returns, so the error return below clears the entry
  // too.
  const JobRegistration job(job_id);
  auto naming = OutputNaming::plan(handle, {pair}, options);
  if (!naming) return std::unexpected(naming.error());
  const OutputPaths& paths = naming->claim(0);

  const ProgressEmitter emitter(handle, job_id, pair, 1, 1);
  emitter.emit_queued();
  auto outcome = run_process_pair(handle, pair, options, paths, emitter, job.flag(), settings.run);
  // finish_run is not used here because the caller gets the outcome itself, with its report or
  // error text intact.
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

  const JobRegistration job(job_id);
  BatchProcessResponse response;
  response.job_id = job_id;
  response.total = total;
  response.results.reserve(total);
  const ProcessOptions this_request = pair_options(options);
  // A setting of 0 jobs is taken as 1.
  const std::size_t jobs = std::max<std::size_t>(settings.jobs, 1);
  ProcessCommandSettings batch_settings = settings;
  // Each run is told how many may go on at once; the caller's settings are const, so a copy
  // carries the number.
  batch_settings.run.concurrent_runs = jobs;
  BatchContext batch{handle,  job_id,     pairs,          this_request,
                     *naming, job.flag(), batch_settings, options.skip_existing.value_or(false)};
  if (jobs == 1) {
    run_one_after_another(batch, response.results);
  } else {
    run_in_parallel(batch, jobs, response.results);
  }
  count_results(response);
  return response;
}

bool cancel_job(const std::string& job_id) { return cancel_registry().cancel_job(job_id); }

// The handlers capture the settings by value because they are called later. The overload without
// settings passes a temporary, which a reference would outlive.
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

// Bytes to allow for one run. At 24 million pixels this is 192 MiB plus 384,000,000 bytes, about
// 558 MiB against the 495 measured.
std::uint64_t pipeline_memory_estimate(std::uint64_t pixels) {
  // Measured peak resident memory of a whole batch run of one pair (the program, the pipeline and its
  // encoder together) on generated pairs: 333 MiB at 12 MP (4240 x 2832), 495 MiB at 24 MP (6000 x 4000),
  // i.e. about 170 MiB and 14 bytes per pixel; with a margin of about an eighth on top:
  constexpr std::uint64_t fixed = 192ULL * 1024 * 1024;
  constexpr std::uint64_t per_pixel = 16;
  return fixed + per_pixel * pixels;
}

// The smaller of the cores and the runs that fit in memory, but at least 1, even when memory is
// short or the core count is 0. With 8 cores, 4 GiB available and a largest image of 24 million
// pixels, 7 runs fit, so the answer is 7.
std::size_t automatic_job_count(std::size_t cores, std::uint64_t available_bytes, std::uint64_t largest_pixels) {
  const std::uint64_t each = std::max<std::uint64_t>(pipeline_memory_estimate(largest_pixels), 1);
  const std::uint64_t fit = available_bytes / each;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(cores, fit)));
}

void register_process_commands(CommandTable& table) { register_process_commands(table, ProcessCommandSettings{}); }

}  // namespace glintrove::app
