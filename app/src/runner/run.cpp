/*
 * Runs the pipeline program as a child process on one RAW and JPEG pair and returns its JSON
 * report. run_process_pair creates a private artifacts folder, in memory when there is room, finds
 * the program, builds the command line and starts the child. While the child runs, progress lines
 * on its standard error go to the emitter and other lines are collected for error messages; its
 * standard output is parsed as the report afterwards. Once the artifacts folder exists, failures
 * must leave through fail_cleaned, which removes it.
 */
#include "glintrove/app/runner/run.h"

#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "glintrove/app/lib/platform.h"
#include "glintrove/app/runner/flavor_support.h"
#include "glintrove/app/runner/resolve.h"
#include "glintrove/common/process.h"
#include "glintrove/common/utf8.h"
#include "glintrove/imaging/sample_buffer.h"

namespace glintrove::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PROGRESS_PREFIX = "progress:";
constexpr int CHILD_NICE_VALUE = 10;
// How long a cancelled pipeline has to stop on its own before it is killed.
constexpr std::chrono::milliseconds CANCEL_TERMINATE_GRACE{500};

// An unset flavor means ultra_hdr. The return after the switch covers a value that is none of the
// enumerators.
std::string_view flavor_argument(std::optional<OutputFlavor> flavor) {
  switch (flavor.value_or(OutputFlavor::ultra_hdr)) {
    case OutputFlavor::ultra_hdr:
      return "ultrahdr";
    case OutputFlavor::web_hdr:
      return "web-hdr";
    case OutputFlavor::apple_friendly:
      return "apple-friendly";
    case OutputFlavor::apple_native:
      return "apple-native";
  }
  return "ultrahdr";
}

std::string_view raw_source_argument(RawSource source) {
  return source == RawSource::apple_raw ? "apple-raw" : "libraw";
}

bool regular_file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The result is an error text, so a set optional means failure. A folder that already exists is a
// success.
std::optional<std::string> create_directory_tree(const fs::path& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return fmt::format("Could not create {}: {}", common::path_text(directory), ec.message());
  return std::nullopt;
}

// A folder of this run's own under the artifacts root: the prefix and a unique ending, made by mkdtemp
// so that it never existed before and no other run can be given it.
std::expected<fs::path, std::string> make_run_artifacts_dir(const OutputPaths& paths) {
  // Another run's cleanup may remove the emptied root between the two steps; then the root is made again.
  constexpr int ATTEMPTS = 3;
  // Has no end condition of its own: it returns on success, on an error other than ENOENT, or at
  // the third attempt.
  for (int attempt = 1;; ++attempt) {
    if (auto error = create_directory_tree(paths.artifacts_root)) return std::unexpected(*error);
    std::string pattern = (paths.artifacts_root / (paths.artifacts_prefix + "XXXXXX")).native();
    if (::mkdtemp(pattern.data()) != nullptr) return fs::path(pattern);
    // Saved at once, since building the message could change errno.
    const int error = errno;
    if (error != ENOENT || attempt == ATTEMPTS) {
      return std::unexpected(fmt::format("Could not create {}: {}", common::path_text(pattern), std::strerror(error)));
    }
  }
}

void remove_empty_dir_if_possible(const fs::path& directory) {
  std::error_code ec;
  // symlink_status keeps a link to a folder from being taken for the folder. If another run adds
  // something after the emptiness check, fs::remove fails on the non-empty folder and leaves it
  // alone.
  if (fs::is_directory(fs::symlink_status(directory, ec)) && fs::is_empty(directory, ec) && !ec) {
    fs::remove(directory, ec);
  }
}

// The increment that brings the child to the nice value 10 (never a decrease, which needs privileges).
int nice_increment_to_background() {
  // getpriority can return -1 as a valid nice value, so an error shows in errno alone, which must
  // be cleared first. A current value of 0 gives an increment of 10, 4 gives 6, and 15 gives 0.
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, 0);
  if (errno != 0 || current >= CHILD_NICE_VALUE) return 0;
  return CHILD_NICE_VALUE - current;
}

std::string exit_status_text(const common::ProcessResult& result) {
  // The signal is looked at first because the exit code says nothing useful then. Signal 9 reads
  // "signal: 9 (SIGKILL)"; a number without a known abbreviation is shown alone.
  if (result.term_signal != 0) {
    const char* name = ::sigabbrev_np(result.term_signal);
    if (name != nullptr) return fmt::format("signal: {} (SIG{})", result.term_signal, name);
    return fmt::format("signal: {}", result.term_signal);
  }
  return fmt::format("exit status: {}", result.exit_code);
}

// The runner prefixes its start failures with "cannot start {program}: "; the run names the program itself.
std::string start_error_detail(const std::string& error, const std::string& program) {
  // "cannot start /opt/p: No such file" becomes "No such file" when program is "/opt/p". The
  // program text must match what the runner used, byte for byte; any other message passes through
  // whole.
  const std::string prefix = "cannot start " + program + ": ";
  if (error.starts_with(prefix)) return error.substr(prefix.size());
  return error;
}

}  // namespace

RawSource default_raw_source() { return is_macos() ? RawSource::apple_raw : RawSource::libraw; }

// Accepts a line such as progress:{"stage":"merge","status":"running","message":"Merging"}.
// Anything else gives nothing, and the caller then treats the line as ordinary error output.
// Additional members are ignored.
std::optional<PipelineProgressLine> parse_progress_line(std::string_view line) {
  if (line.size() < PROGRESS_PREFIX.size() || !line.starts_with(PROGRESS_PREFIX)) return std::nullopt;
  const std::string_view rest = line.substr(PROGRESS_PREFIX.size());
  // Limits the nesting depth before a value is built from text that comes from another process.
  if (!json_nesting_within(rest)) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which the object check below
  // turns away.
  const Json value = Json::parse(rest.begin(), rest.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  // Returns a pointer into value, or null when the member is missing or not a string. The pointers
  // hold just as long as value lives, so the strings are copied out on return.
  const auto member = [&](const char* key) -> const Json* {
    const auto it = value.find(key);
    return it != value.end() && it->is_string() ? &*it : nullptr;
  };
  const Json* stage = member("stage");
  const Json* status = member("status");
  const Json* message = member("message");
  if (stage == nullptr || status == nullptr || message == nullptr) return std::nullopt;
  return PipelineProgressLine{stage->get<std::string>(), status->get<std::string>(), message->get<std::string>()};
}

// Writes the shortest decimal text that reads back as the same number, without an exponent and
// regardless of locale: 2.0 gives "2" and 0.5 gives "0.5".
std::string format_pipeline_number(double value) {
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones need over 320 characters.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (result.ec != std::errc()) return fmt::format("{}", value);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // Negative zero would otherwise reach the command line with its sign.
  if (text == "-0") return "0";
  return std::string(text);
}

void apply_common_pipeline_args(std::vector<std::string>& command, std::string_view raw_source,
                                const std::optional<fs::path>& apple_raw_probe,
                                const std::optional<fs::path>& apple_native_helper, std::optional<double> strength,
                                std::optional<double> gain_boost) {
  command.emplace_back("--raw-source");
  command.emplace_back(raw_source);
  // An option that is not set leaves out both its flag and its value, so the two always appear as
  // a pair. Paths go in as their native bytes, not as display text.
  if (apple_raw_probe) {
    command.emplace_back("--apple-raw-helper");
    command.push_back(apple_raw_probe->native());
  }
  if (strength) {
    command.emplace_back("--strength");
    command.push_back(format_pipeline_number(*strength));
  }
  if (gain_boost) {
    command.emplace_back("--apple-gain-boost-ev");
    command.push_back(format_pipeline_number(*gain_boost));
  }
  if (apple_native_helper) {
    command.emplace_back("--apple-native-helper");
    command.push_back(apple_native_helper->native());
  }
}

// Returns an error text, or nothing on success; a folder that is already gone counts as success.
std::optional<std::string> cleanup_artifacts_dir(const fs::path& artifacts_dir) {
  std::error_code ec;
  // Looks at the path itself and not at what a link points to, so a dangling link is still found
  // and removed.
  if (!fs::exists(fs::symlink_status(artifacts_dir, ec))) return std::nullopt;
  fs::remove_all(artifacts_dir, ec);
  if (ec) return fmt::format("Could not remove {}: {}", common::path_text(artifacts_dir), ec.message());
  // Takes away the artifacts root after its last run folder. This is the removal that
  // make_run_artifacts_dir has to expect between its two steps.
  remove_empty_dir_if_possible(artifacts_dir.parent_path());
  return std::nullopt;
}

// The whole of standard output must be one JSON text; anything printed around it makes the run
// fail, with the output quoted in the error.
std::expected<Json, std::string> read_pipeline_report(std::string_view stdout_text, const fs::path& output_jpg) {
  auto parsed = parse_json_text(stdout_text);
  if (!parsed) {
    return std::unexpected(fmt::format("Pipeline returned invalid JSON: {}\nstdout:\n{}", parsed.error(),
                                       common::utf8_lossy(stdout_text)));
  }
  Json report = std::move(*parsed);
  if (report.is_object()) {
    const std::string output_path = common::path_text(output_jpg);
    // Both keys are set to the path the caller asked for, replacing whatever the pipeline
    // reported. A report that is not an object is returned as it came.
    report["result_jpg_path"] = output_path;
    report["output_jpg_path"] = output_path;
  }
  return report;
}

void append_warning(Json& report, const std::string& warning) {
  if (!report.is_object()) return;
  auto it = report.find("warnings");
  // A "warnings" member that is missing or not an array is replaced by a new array holding this
  // one warning.
  if (it == report.end() || !it->is_array()) {
    report["warnings"] = Json::array({warning});
    return;
  }
  it->push_back(warning);
}

// Reads width times height from the frame header by stepping from segment to segment, without
// decoding the image. Returns nothing when the file is unreadable, cut short, or not laid out as
// expected.
std::optional<std::uint64_t> jpeg_pixel_count(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  const auto byte = [&]() -> int {
    const int c = file.get();
    // -1 stands for the end of the file or a read error. The stream stays failed after that, so
    // later calls give -1 too.
    return file ? c : -1;
  };
  if (byte() != 0xFF || byte() != 0xD8) return std::nullopt;
  while (file) {
    int marker = byte();
    if (marker != 0xFF) return std::nullopt;
    while (marker == 0xFF) marker = byte();                                   // fill bytes
    if (marker < 0 || marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame header before the scan
    // These markers stand alone; reading a length after them would take the next marker's bytes
    // for one.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;       // no length
    const int high = byte();
    const int low = byte();
    if (high < 0 || low < 0) return std::nullopt;
    // The length is big-endian and counts its own two bytes, so less than 2 is invalid. The bytes
    // 00 10 mean 16, and the seek at the end of the loop skips the remaining 14.
    const int length = (high << 8) | low;
    if (length < 2) return std::nullopt;
    // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC): precision, height, width.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      const int precision = byte();
      const int h1 = byte(), h0 = byte(), w1 = byte(), w0 = byte();
      // Testing the last byte covers the four size bytes, because once a read fails the following
      // ones fail as well.
      if (precision < 0 || w0 < 0) return std::nullopt;
      // Height bytes 0B B8 (3000) and width bytes 0F A0 (4000) give 12000000.
      return static_cast<std::uint64_t>((h1 << 8) | h0) * static_cast<std::uint64_t>((w1 << 8) | w0);
    }
    // Seeking past the end is not an error in itself; the next byte read then gives -1 and the
    // loop returns nothing.
    file.seekg(length - 2, std::ios::cur);
  }
  return std::nullopt;
}

// Gives a path below the folder if it lies in memory and has room for all concurrent runs, and
// nothing otherwise. The path is not created here, and no space is reserved: the answer reflects
// the moment of the call.
std::optional<fs::path> memory_backed_artifacts_root(const fs::path& folder, std::uint64_t pixels,
                                                     std::size_t concurrent_runs) {
  if (folder.empty() || !folder.is_absolute()) return std::nullopt;
  struct stat info {};
  // The folder must belong to the effective user and be closed to writing by group and others:
  // mode 0700 passes, while 0770 and 1777 do not.
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  struct statfs file_system {};
  if (::statfs(folder.c_str(), &file_system) != 0) return std::nullopt;
  if (file_system.f_type != TMPFS_MAGIC && file_system.f_type != RAMFS_MAGIC) return std::nullopt;
  struct statvfs room {};
  if (::statvfs(folder.c_str(), &room) != 0) return std::nullopt;
  // Per run: the half-float intent (8 bytes per pixel) and the JPEGs beside it (a generous 2 more).
  constexpr std::uint64_t BYTES_PER_PIXEL = 10;
  constexpr std::uint64_t RESERVE = std::uint64_t{256} << 20;  // left for everything else in the folder
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
  // For 12000000 pixels and 2 runs this is 240000000 bytes plus the reserve of 268435456, together
  // 508435456. A run count of 0 is taken as 1.
  const std::uint64_t needed = pixels * BYTES_PER_PIXEL * std::max<std::size_t>(concurrent_runs, 1) + RESERVE;
  if (free_bytes < needed) return std::nullopt;
  return folder / "glintrove-artifacts";
}

std::optional<std::string> pipeline_thread_share(std::size_t concurrent_runs) {
  // A single run may use all processors, and a thread count that was already requested is left to
  // stand.
  if (concurrent_runs <= 1 || common::requested_thread_count()) return std::nullopt;
  // 16 processors shared by 3 runs give 5 threads each; 2 processors shared by 4 runs would give
  // 0, which is raised to 1.
  const std::size_t share = std::max<std::size_t>(1, common::usable_processors() / concurrent_runs);
  return fmt::format("{}={}", common::THREAD_COUNT_VARIABLE, share);
}

std::expected<ProcessResponse, std::string> run_process_pair(AppHandle& handle, const ProcessPairInput& pair,
                                                             const ProcessOptions& options, const OutputPaths& paths,
                                                             const std::optional<ProgressEmitter>& emitter,
                                                             const CancelFlag& cancel_flag,
                                                             const PipelineRunSettings& settings) {
  // The inputs are checked before anything is created, so these two returns need no cleanup.
  if (!regular_file_exists(pair.dng)) return std::unexpected(fmt::format("RAW file not found: {}", pair.dng));
  if (!regular_file_exists(pair.jpeg)) return std::unexpected(fmt::format("JPEG file not found: {}", pair.jpeg));
  // A copy, so that just the artifacts root can move into memory; the output path is still taken
  // from paths.
  OutputPaths run_paths = paths;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A folder in the settings takes precedence over the environment, even an empty one, which keeps
  // the artifacts on the configured root.
  const fs::path memory_folder = settings.memory_folder.value_or(runtime != nullptr ? fs::path(runtime) : fs::path());
  if (const auto pixels = jpeg_pixel_count(pair.jpeg)) {
    if (auto root = memory_backed_artifacts_root(memory_folder, *pixels, settings.concurrent_runs)) {
      run_paths.artifacts_root = std::move(*root);
    }
  }
  auto made = make_run_artifacts_dir(run_paths);
  if (!made) return std::unexpected(made.error());
  const fs::path artifacts_dir = std::move(*made);
  // The folder is this run's alone, so every way out removes it; nothing is left to be found later.
  const auto fail_cleaned = [&](std::string text) -> std::expected<ProcessResponse, std::string> {
    // The original failure is what gets reported; an error during this cleanup is dropped.
    [[maybe_unused]] const auto ignored = cleanup_artifacts_dir(artifacts_dir);
    return std::unexpected(std::move(text));
  };
  // An output name without a folder part means the working directory.
  if (auto error = create_directory_tree(paths.output_jpg.has_parent_path() ? paths.output_jpg.parent_path() : ".")) {
    return fail_cleaned(*error);
  }

  fs::path program;
  // The order is: a program named in the settings, the bundled one, then the development build if
  // the settings allow it. An error while resolving the bundled one ends the run and does not fall
  // through to the development build.
  if (settings.pipeline_program) {
    program = *settings.pipeline_program;
  } else {
    auto resolved = resolve_pipeline_sidecar(handle);
    if (!resolved) return fail_cleaned(resolved.error());
    if (*resolved) {
      program = **resolved;
    } else if (auto development = settings.development_fallback ? development_pipeline_program() : std::nullopt) {
      program = *development;
    } else {
      return fail_cleaned(
          fmt::format("Could not locate the bundled pipeline ({}) in the packaged resources.", PIPELINE_PROGRAM_NAME));
    }
  }

  std::optional<fs::path> apple_native_helper;
  // An unset flavor does not match here, in line with flavor_argument, which treats it as
  // ultra_hdr.
  if (options.output_flavor == OutputFlavor::apple_native) {
    apple_native_helper = resolve_apple_native_helper(handle);
    if (!apple_native_helper) return fail_cleaned("Apple Native helper could not be resolved at runtime.");
  }
  const RawSource raw_source = options.raw_source.value_or(default_raw_source());
  std::optional<fs::path> apple_raw_probe;
  // Unlike the helper above, a probe that is not found does not stop the run; its flag is just
  // left out.
  if (raw_source == RawSource::apple_raw) apple_raw_probe = resolve_apple_raw_probe(handle);

  std::vector<std::string> command{program.native(),
                                   "--raw",
                                   pair.dng,
                                   "--jpg",
                                   pair.jpeg,
                                   "--stage",
                                   "full",
                                   "--json",
                                   "--progress",
                                   "--output-dir",
                                   artifacts_dir.native(),
                                   "--output-flavor",
                                   std::string(flavor_argument(options.output_flavor)),
                                   "--output-jpg",
                                   paths.output_jpg.native()};
  apply_common_pipeline_args(command, raw_source_argument(raw_source), apple_raw_probe, apple_native_helper,
                             options.strength, options.apple_gain_boost_ev);

  // The reader keeps its own copy of the emitter; it shares nothing else with this thread until joined.
  std::string collected_stderr;
  common::ProcessOptions process_options;
  process_options.nice_increment = nice_increment_to_background();
  // LibRaw's large buffers on huge pages (fewer page faults) where they pay; the encoder the pipeline starts
  // inherits it.
  if (auto huge_pages = imaging::memory::huge_page_environment_entry()) {
    process_options.extra_environment.push_back(std::move(*huge_pages));
  }
  if (auto threads = pipeline_thread_share(settings.concurrent_runs)) {
    process_options.extra_environment.push_back(std::move(*threads));
  }
  process_options.cancel_poll_interval = settings.poll_interval;
  // A cancelled run is asked to stop first: the pipeline then ends its encoder (which runs in a process group
  // of its own, out of reach of a signal to the pipeline's) and removes its unfinished output; killed at
  // once, it left that file in the output folder and the encoder writing it. It ends within milliseconds;
  // one that does not is killed after the grace.
  process_options.terminate_grace = CANCEL_TERMINATE_GRACE;
  // Capturing the flag by reference works because run_process returns before this function does.
  process_options.should_cancel = [&cancel_flag] { return cancel_flag->load(std::memory_order_acquire); };
  // collected_stderr is captured by reference and read here just after run_process has returned.
  process_options.on_stderr_line = [&collected_stderr, reader_emitter = emitter](const std::string& raw_line) {
    std::string_view line = raw_line;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Standard error is text for people: bytes that are not UTF-8 are replaced, never a reason to fail.
    const std::string text = common::utf8_lossy(line);
    if (auto progress = parse_progress_line(text)) {
      // The "failed" and "completed" stages are recognized but not relayed, and like other
      // progress lines they stay out of collected_stderr.
      if (progress->stage != "failed" && progress->stage != "completed" && reader_emitter) {
        reader_emitter->emit_relayed(progress->stage, progress->message);
      }
      return;
    }
    if (!text.empty()) {
      collected_stderr.append(text);
      collected_stderr += '\n';
    }
  };
  // Comes last, so it can override any of the options set above.
  if (settings.adjust_child) settings.adjust_child(process_options);

  std::expected<common::ProcessResult, std::string> finished;
  // An exception must not skip the removal of the artifacts folder, so it becomes an ordinary
  // failure here.
  try {
    finished = common::run_process(command, process_options);
  } catch (...) {
    // A reader's line handling failed; the runner has reaped the child before passing the failure on.
    return fail_cleaned("Pipeline helper thread panicked.");
  }
  if (!finished) {
    return fail_cleaned(fmt::format("Could not launch bundled pipeline at {}: {}", common::path_text(program),
                                    start_error_detail(finished.error(), command.front())));
  }
  // A cancel that came while the child was ending still makes this a cancelled run.
  const bool canceled = finished->canceled || cancel_flag->load(std::memory_order_acquire);
  // The order of these checks decides which message wins: failures to wait or read come first,
  // then cancellation, then the exit status. A cancelled child often ends by a signal and would
  // otherwise be reported as a failed pipeline.
  if (finished->wait_error) {
    const std::string_view waited_for = finished->canceled ? "canceled pipeline process" : "pipeline process";
    return fail_cleaned(fmt::format("Could not wait for {}: {}", waited_for, *finished->wait_error));
  }
  if (finished->stdout_error) return fail_cleaned("Could not read pipeline stdout: " + *finished->stdout_error);
  if (finished->stderr_error) return fail_cleaned("Could not read pipeline stderr: " + *finished->stderr_error);
  if (canceled) return fail_cleaned(std::string(CANCELED_RUN_TEXT));
  // An end by signal is a failure even if the exit code reads 0.
  if (finished->exit_code != 0 || finished->term_signal != 0) {
    return fail_cleaned(fmt::format("Pipeline process failed with status {}.\nstdout:\n{}\nstderr:\n{}",
                                    exit_status_text(*finished), common::utf8_lossy(finished->stdout_text),
                                    collected_stderr));
  }

  auto read = read_pipeline_report(finished->stdout_text, paths.output_jpg);
  if (!read) return fail_cleaned(std::move(read.error()));
  Json report = std::move(*read);
  // The output image is finished by now, so a failed cleanup becomes a warning in the report and
  // not an error.
  if (auto error = cleanup_artifacts_dir(artifacts_dir)) {
    append_warning(report, fmt::format("Artifact cleanup failed for {}: {}", common::path_text(artifacts_dir), *error));
  }
  return ProcessResponse{options.job_id.value_or(new_job_id()), std::move(report)};
}

}  // namespace glintrove::app
