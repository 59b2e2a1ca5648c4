#include "cli/batch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "cli/options.h"
#include "cli/terminal_handle.h"
#include "glintrove/app/commands/process.h"
#include "glintrove/app/lib/command_table.h"
#include "glintrove/app/models/process.h"
#include "glintrove/app/models/strength.h"
#include "glintrove/app/runner/jobs.h"
#include "glintrove/app/runner/paths.h"
#include "glintrove/common/json_writer.h"
#include "glintrove/common/process.h"
#include "glintrove/common/utf8.h"

namespace glintrove::app::cli {

namespace {

struct BatchArgs {
  std::string folder;
  std::vector<std::string> select;
  std::string flavor = "ultraHdr";
  std::optional<double> strength;
  std::optional<std::string> output_dir;
  bool alongside = false;
  bool skip_existing = false;
  std::optional<std::string> raw_source;
  bool chunk = false;
  std::size_t jobs = 1;  // 0: chosen from the machine
  bool json = false;
  bool list = false;
  bool verbose = false;
};

constexpr std::size_t MAX_JOBS = 256;

struct UsageError {
  std::string text;
};

// The pipeline's own text for a strength outside its range (shortest round-trip form, at least one
// decimal; "nan", "inf", "-inf" for values that are not finite), or nullopt for a strength in range.
std::optional<std::string> strength_range_error(double value) {
  const StrengthConfig range = strength_config();
  if (value >= range.min_strength && value <= range.max_strength) return std::nullopt;
  const std::string shown = std::isnan(value)   ? "nan"
                            : std::isinf(value) ? (value > 0 ? "inf" : "-inf")
                                                : common::json_number_literal(value);
  return fmt::format("--strength must be between {:.2f} and {:.1f}, got {}.", range.min_strength, range.max_strength,
                     shown);
}

std::expected<BatchArgs, UsageError> parse_args(const std::vector<std::string>& args) {
  BatchArgs parsed;
  const auto value_of = [&](std::size_t& i) -> std::expected<std::string, UsageError> {
    // A following option word is a forgotten value, not the value (as the pipeline reads its own options): taken
    // as one, "--output-dir --list" made a folder "--list" and processed every pair instead of listing them. A
    // negative number is a value.
    if (i + 1 >= args.size() || args[i + 1].starts_with("--")) {
      return std::unexpected(UsageError{args[i] + " needs a value"});
    }
    return args[++i];
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only what the option table names is an option (the help, the manual and the completion read it).
    if (arg.starts_with("-") && find_batch_option(arg) == nullptr) {
      return std::unexpected(UsageError{"unknown option " + arg});
    }
    if (arg == "--select") {
      while (i + 1 < args.size() && !args[i + 1].starts_with("--")) parsed.select.push_back(args[++i]);
      if (parsed.select.empty()) return std::unexpected(UsageError{"--select needs at least one stem"});
    } else if (arg == "--flavor") {
      auto v = value_of(i);
      if (!v) return std::unexpected(v.error());
      if (*v == "ultrahdr") {
        parsed.flavor = "ultraHdr";
      } else if (*v == "web") {
        parsed.flavor = "webHdr";
      } else {
        return std::unexpected(UsageError{"--flavor must be ultrahdr or web, not " + *v});
      }
    } else if (arg == "--strength") {
      auto v = value_of(i);
      if (!v) return std::unexpected(v.error());
      double value = 0;
      const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), value);
      if (ec != std::errc() || end != v->data() + v->size()) {
        return std::unexpected(UsageError{"--strength needs a number, not " + *v});
      }
      if (auto out_of_range = strength_range_error(value)) return std::unexpected(UsageError{*out_of_range});
      parsed.strength = value;
    } else if (arg == "--output-dir") {
      auto v = value_of(i);
      if (!v) return std::unexpected(v.error());
      parsed.output_dir = *v;
    } else if (arg == "--alongside") {
      parsed.alongside = true;
    } else if (arg == "--skip-existing") {
      parsed.skip_existing = true;
    } else if (arg == "--raw-source") {
      auto v = value_of(i);
      if (!v) return std::unexpected(v.error());
      if (*v == "libraw") {
        parsed.raw_source = "libraw";
      } else if (*v == "apple-raw") {
#if !defined(__APPLE__)
        // The pipeline refuses it for every pair; said once, before the run.
        return std::unexpected(UsageError{"Apple RAW decode requested but this is not macOS."});
#endif
        parsed.raw_source = "appleRaw";
      } else {
        return std::unexpected(UsageError{"--raw-source must be libraw or apple-raw, not " + *v});
      }
    } else if (arg == "--chunk") {
      parsed.chunk = true;
    } else if (arg == "--jobs") {
      auto v = value_of(i);
      if (!v) return std::unexpected(v.error());
      std::size_t value = 0;
      const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), value);
      if (v->empty() || ec != std::errc() || end != v->data() + v->size() || value > MAX_JOBS) {
        return std::unexpected(
            UsageError{fmt::format("--jobs needs a whole number from 0 to {}, not {}", MAX_JOBS, *v)});
      }
      parsed.jobs = value;
    } else if (arg == "--json") {
      parsed.json = true;
    } else if (arg == "--list") {
      parsed.list = true;
    } else if (arg == "--verbose") {
      parsed.verbose = true;
    } else if (arg.starts_with("-")) {
      return std::unexpected(UsageError{"unknown option " + arg});
    } else if (parsed.folder.empty()) {
      parsed.folder = arg;
    } else {
      return std::unexpected(UsageError{"only one folder, please (got " + parsed.folder + " and " + arg + ")"});
    }
  }
  if (parsed.folder.empty()) return std::unexpected(UsageError{"which folder? (glintrove batch FOLDER)"});
  if (parsed.alongside && parsed.output_dir) {
    return std::unexpected(UsageError{"--output-dir and --alongside exclude each other"});
  }
  if (parsed.output_dir) {
    // A folder that does not exist yet is made by the run; anything else in its place fails every pair.
    std::error_code ec;
    const auto status = std::filesystem::status(*parsed.output_dir, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
      return std::unexpected(UsageError{"--output-dir " + *parsed.output_dir + " is not a folder"});
    }
  }
  return parsed;
}

// Ctrl-C (and SIGTERM) arrive here, on a thread of their own, and become cancel_job calls.
// Ctrl-C and SIGTERM cancel the run instead of killing the program. The signals are caught by a handler
// that only writes a byte into a pipe, and a watcher thread reads it: the program also links libraries
// that start threads of their own before main, so blocking the signals in one thread would not keep the
// default action (termination) away from the others.
class InterruptWatcher {
 public:
  InterruptWatcher() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    wake_write_end = wake_[1];
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previous_int_);
    sigaction(SIGTERM, &action, &previous_term_);
    thread_ = std::thread([this] { watch(); });
  }
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;
  ~InterruptWatcher() {
    done_ = true;
    thread_.join();
    sigaction(SIGINT, &previous_int_, nullptr);
    sigaction(SIGTERM, &previous_term_, nullptr);
    wake_write_end = -1;
    for (const int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void set_job(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    job_id_ = job_id;
    if (interrupted_) cancel_job(job_id_);
  }
  [[nodiscard]] bool interrupted() const { return interrupted_; }
  std::function<void()> on_interrupt;

 private:
  static inline volatile sig_atomic_t wake_write_end = -1;

  static void on_signal(int) {
    const int saved_errno = errno;
    const int fd = wake_write_end;
    if (fd >= 0) {
      const char byte = 1;
      [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
  }

  void watch() {
    while (!done_) {
      pollfd wake{wake_[0], POLLIN, 0};
      if (wake_[0] < 0 || ::poll(&wake, 1, 100) <= 0) continue;
      char drained[64];
      while (::read(wake_[0], drained, sizeof drained) > 0) {
      }
      std::lock_guard lock(mutex_);
      const bool first = !interrupted_;
      interrupted_ = true;
      if (!job_id_.empty()) cancel_job(job_id_);
      if (first && on_interrupt) on_interrupt();
    }
  }

  int wake_[2]{-1, -1};
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<bool> interrupted_{false};
  std::mutex mutex_;
  std::string job_id_;
};

// MemAvailable from /proc/meminfo in bytes, or nullopt when it cannot be read.
std::optional<std::uint64_t> available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return std::nullopt;
}

// --jobs 0: one pipeline per core, as far as the available memory holds the runs at the estimate for the
// largest camera JPEG of the batch (a JPEG that cannot be read counts as 24 megapixels).
std::size_t choose_job_count(const Json& chosen) {
  constexpr std::uint64_t unreadable_pixels = 24'000'000;
  std::uint64_t largest = 0;
  for (const auto& pair : chosen) {
    largest = std::max(largest, jpeg_pixel_count(pair["jpeg"].get<std::string>()).value_or(unreadable_pixels));
  }
  const std::size_t cores = common::usable_processors();
  const auto memory = available_memory();
  return memory ? automatic_job_count(cores, *memory, largest) : 1;
}

std::string count_text(std::size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// A line for every pair of the run that was written under a name with a number because another pair has the
// same plain name (the names process_batch gave, worked out the same way after the run). `results` are the
// run's, one per pair in its order: a pair that failed, was skipped or was cancelled was not written.
std::vector<std::string> numbered_output_notes(const AppHandle& handle, const Json& run, const Json& options,
                                               const Json& results) {
  std::vector<std::string> notes;
  const auto pairs = process_pair_inputs_from_json(run);
  const auto parsed = process_options_from_json(options);
  if (!pairs || !parsed) return notes;
  auto naming = OutputNaming::plan(handle, *pairs, *parsed);
  if (!naming) return notes;
  for (std::size_t i = 0; i < pairs->size(); ++i) {
    // Every pair claims in order, as in the run, so that the later pairs get the names the run gave them.
    const OutputPaths& paths = naming->claim(i);
    const bool written = i < results.size() && (results[i]["status"] == "Done" || results[i]["status"] == "Warning");
    if (!paths.numbered || !written) continue;
    notes.push_back(fmt::format("{} ({}) is written as {}: another pair has the same output name", (*pairs)[i].stem,
                                (*pairs)[i].dng, paths.output_jpg.filename().string()));
  }
  return notes;
}

// --list: the pairs a run with these options would process, and where their outputs go; nothing is
// processed. With `skip_existing`, pairs whose output exists are left out (a run would skip them).
int list_pairs(TerminalHandle& handle, const Json& chosen, Json options, bool json, bool skip_existing) {
  namespace fs = std::filesystem;
  options["jobId"] = "list";
  const auto pairs = process_pair_inputs_from_json(chosen);
  const auto parsed = process_options_from_json(options);
  if (!pairs || !parsed) {
    std::fprintf(stderr, "glintrove batch: %s\n", (!pairs ? pairs.error() : parsed.error()).c_str());
    return 1;
  }
  auto naming = OutputNaming::plan(handle, *pairs, *parsed);
  if (!naming) {
    std::fprintf(stderr, "glintrove batch: %s\n", naming.error().c_str());
    return 1;
  }
  // Absolute paths, so that the list means the same files from any working folder (a scheduler's job).
  const auto absolute = [](const fs::path& path) {
    std::error_code ec;
    const fs::path made = fs::absolute(path, ec);
    return common::path_text(ec ? path : made);
  };
  for (std::size_t i = 0; i < pairs->size(); ++i) {
    const ProcessPairInput& pair = (*pairs)[i];
    const fs::path& output = naming->claim(i).output_jpg;
    const bool exists = existing_output_matches_requested_flavor(output, parsed->output_flavor);
    if (exists && skip_existing) continue;
    if (json) {
      Json line = Json::object();
      line["stem"] = pair.stem;
      line["raw"] = absolute(pair.dng);
      line["jpeg"] = absolute(pair.jpeg);
      line["output"] = absolute(output);
      line["outputExists"] = exists;
      std::fputs((common::write_json_compact(line) + "\n").c_str(), stdout);
    } else {
      std::fputs(fmt::format("{}: {} + {} → {}{}\n", pair.stem, absolute(pair.dng), absolute(pair.jpeg),
                             absolute(output), exists ? " (exists)" : "")
                     .c_str(),
                 stdout);
    }
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int run_batch(const std::vector<std::string>& raw_args) {
  if (std::ranges::any_of(raw_args, [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    std::fputs(batch_usage_text().c_str(), stdout);
    return 0;
  }
  auto args = parse_args(raw_args);
  if (!args) {
    std::fprintf(stderr, "glintrove batch: %s\nRun 'glintrove batch --help' for the options.\n",
                 args.error().text.c_str());
    return 2;
  }

  InterruptWatcher watcher;
  std::FILE* progress_out = args->json ? stderr : stdout;
  TerminalHandle handle(progress_out, ::isatty(::fileno(progress_out)) == 1);
  watcher.on_interrupt = [&handle, several = args->jobs != 1] {
    handle.print_line(several ? "Canceling… (the running pairs stop, the rest is skipped)"
                              : "Canceling… (the running pair stops, the rest is skipped)");
  };
  const CommandTable& table = command_table();

  auto scan = table.dispatch(handle, "scan_folder", Json{{"path", args->folder}});
  if (!scan) {
    std::fprintf(stderr, "glintrove batch: %s\n", scan.error().c_str());
    return 1;
  }
  const Json& pairs = (*scan)["pairs"];
  const Json& without_jpeg = (*scan)["unmatchedDngs"];
  const Json& without_raw = (*scan)["unmatchedJpegs"];
  const bool unpaired = !without_jpeg.empty() || !without_raw.empty();
  handle.print_line(fmt::format("{} matched in {} · {} without a JPEG · {} without a RAW file{}",
                                count_text(pairs.size(), "pair", "pairs"), args->folder, without_jpeg.size(),
                                without_raw.size(), unpaired && !args->verbose ? " (--verbose lists them)" : ""));
  if (args->verbose) {
    // The scan builds every path as the folder's text, "/", and the path below it.
    const std::string prefix = args->folder.ends_with('/') ? args->folder : args->folder + "/";
    const auto list = [&](const char* title, const Json& files) {
      if (files.empty()) return;
      handle.print_line(title);
      for (const auto& file : files) {
        const std::string path = file.get<std::string>();
        handle.print_line("  " + (path.starts_with(prefix) ? path.substr(prefix.size()) : path));
      }
    };
    list("Without a JPEG:", without_jpeg);
    list("Without a RAW file:", without_raw);
  }

  Json chosen = Json::array();
  if (args->select.empty()) {
    for (const auto& pair : pairs)
      chosen.push_back({{"stem", pair["stem"]}, {"dng", pair["dng"]}, {"jpeg", pair["jpeg"]}});
  } else {
    const std::set<std::string> wanted(args->select.begin(), args->select.end());
    std::set<std::string> missing = wanted;
    for (const auto& pair : pairs) {
      const auto stem = pair["stem"].get<std::string>();
      if (wanted.contains(stem)) {
        missing.erase(stem);
        chosen.push_back({{"stem", pair["stem"]}, {"dng", pair["dng"]}, {"jpeg", pair["jpeg"]}});
      }
    }
    if (!missing.empty()) {
      std::fprintf(stderr, "glintrove batch: no pair named %s in %s\n", missing.begin()->c_str(), args->folder.c_str());
      return 2;
    }
  }

  // One run normally; with --chunk, runs of at most 150 pairs.
  std::vector<Json> runs;
  const std::size_t step = args->chunk ? BATCH_LIMIT : std::max<std::size_t>(chosen.size(), 1);
  for (std::size_t start = 0; start < chosen.size() || runs.empty(); start += step) {
    Json run = Json::array();
    for (std::size_t i = start; i < std::min(chosen.size(), start + step); ++i) run.push_back(chosen[i]);
    runs.push_back(std::move(run));
    if (chosen.empty()) break;
  }

  Json options{{"outputFlavor", args->flavor},
               {"outputMode", args->alongside ? "alongsideOriginals" : "separateFolder"},
               {"skipExisting", args->skip_existing}};
  if (args->strength) options["strength"] = *args->strength;
  if (args->output_dir) options["outputDir"] = *args->output_dir;
  if (args->raw_source) options["rawSource"] = *args->raw_source;

  if (args->list) return list_pairs(handle, chosen, options, args->json, args->skip_existing);

  ProcessCommandSettings settings;
  settings.jobs = args->jobs == 0 ? choose_job_count(chosen) : args->jobs;
  if (args->jobs == 0) handle.print_line(fmt::format("Running {} at once", count_text(settings.jobs, "pair", "pairs")));
  CommandTable processing;
  register_process_commands(processing, settings);

  handle.start_run_progress(chosen.size());
  std::uint64_t total = 0, succeeded = 0, failed = 0, skipped = 0, canceled = 0;
  std::vector<std::string> failures;
  std::vector<std::string> notes;
  Json answers = Json::array();
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const std::string job_id = new_job_id() + (runs.size() > 1 ? fmt::format("-{}", r + 1) : "");
    options["jobId"] = job_id;
    if (watcher.interrupted()) {
      // Later runs of a cancelled batch do not start; their pairs count as cancelled, in the summary and in the
      // JSON alike.
      total += runs[r].size();
      canceled += runs[r].size();
      if (args->json) {
        BatchProcessResponse not_started{job_id, runs[r].size(), 0, 0, 0, runs[r].size(), {}};
        for (const auto& pair : runs[r]) {
          not_started.results.push_back(
              {pair["stem"].get<std::string>(), PairStatus::canceled, std::nullopt, std::nullopt});
        }
        answers.push_back(to_json(not_started));
      }
      continue;
    }
    if (runs.size() > 1) handle.print_line(fmt::format("Run {} of {}: {} pairs", r + 1, runs.size(), runs[r].size()));
    watcher.set_job(job_id);
    auto answer = processing.dispatch(handle, "process_batch", Json{{"pairs", runs[r]}, {"options", options}});
    if (!answer) {
      std::fprintf(stderr, "glintrove batch: %s\n", answer.error().c_str());
      return 1;
    }
    total += (*answer)["total"].get<std::uint64_t>();
    succeeded += (*answer)["succeeded"].get<std::uint64_t>();
    failed += (*answer)["failed"].get<std::uint64_t>();
    skipped += (*answer)["skipped"].get<std::uint64_t>();
    canceled += (*answer)["canceled"].get<std::uint64_t>();
    for (const auto& result : (*answer)["results"]) {
      if (result["status"] == "Error") {
        failures.push_back(
            fmt::format("{}: {}", result["stem"].get<std::string>(), result["error"].get<std::string>()));
      }
    }
    for (auto& note : numbered_output_notes(handle, runs[r], options, (*answer)["results"]))
      notes.push_back(std::move(note));
    // Kept only for --json: a long chunked run must not grow with every pair's report.
    if (args->json) answers.push_back(std::move(*answer));
  }

  if (args->json) {
    const Json printed = answers.size() == 1 ? answers[0] : answers;
    std::fputs((printed.dump() + "\n").c_str(), stdout);
  }
  handle.print_line(
      fmt::format("{}/{} done · {} skipped · {} failed · {} canceled", succeeded, total, skipped, failed, canceled));
  for (const auto& note : notes) handle.print_line("• " + note);
  for (const auto& failure : failures) handle.print_line("✗ " + failure);
  if (failed > 0) return 1;
  return canceled > 0 && watcher.interrupted() ? 130 : 0;
}

}  // namespace glintrove::app::cli
