#pragma once
// Child programs: started directly from an argument vector (never through a shell), with both output
// streams drained by threads so that a chatty child never blocks on a full pipe.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glintrove::common {

struct ProcessOptions {
  std::optional<std::filesystem::path> working_directory;
  // Scheduling niceness added to the child (0 keeps the parent's).
  int nice_increment = 0;
  // Wall-clock limit; when it passes the child is stopped (SIGTERM, then SIGKILL) and `timed_out` is set.
  std::optional<std::chrono::milliseconds> timeout;
  // Extra environment entries ("NAME=value") on top of the inherited environment.
  std::vector<std::string> extra_environment;
  // Called from the reader threads for every complete line (without its newline) as it arrives; a last
  // line without a newline is delivered when the stream ends. If a callback throws, that stream gets no
  // more callbacks and the exception is rethrown by run_process once the child has been reaped.
  std::function<void(const std::string&)> on_stdout_line;
  std::function<void(const std::string&)> on_stderr_line;
  // Polled about every `cancel_poll_interval` while the child runs; returning true stops the child.
  std::function<bool()> should_cancel;
  std::chrono::milliseconds cancel_poll_interval{120};
  // Grace period between SIGTERM and SIGKILL when stopping the child.
  std::chrono::milliseconds terminate_grace{2000};
  // Reads the next chunk of the child's standard output (`stream` 1) or standard error (2) from the pipe
  // `fd`, with ::read's contract; empty means ::read. Tests put a failing reader here.
  std::function<std::ptrdiff_t(int stream, int fd, char* buffer, std::size_t size)> read_stream;
};

struct ProcessResult {
  int exit_code = -1;       // exit status when the child exited normally, else -1
  int term_signal = 0;      // signal that ended the child, 0 when it exited normally
  bool timed_out = false;   // stopped because the time limit passed
  bool canceled = false;    // stopped because `should_cancel` returned true
  std::string stdout_text;  // everything the child wrote, complete unless a read failed
  std::string stderr_text;
  // Set when waiting for the child failed: its exit status is then unknown (`exit_code` -1).
  std::optional<std::string> wait_error;
  // Set when reading a stream failed; the text holds what was read before.
  std::optional<std::string> stdout_error;
  std::optional<std::string> stderr_error;

  [[nodiscard]] bool succeeded() const {
    return exit_code == 0 && term_signal == 0 && !timed_out && !canceled && !wait_error && !stdout_error &&
           !stderr_error;
  }
};

// Runs `argv` (argv[0] is the program path, or a name looked up on PATH) to completion.
// Returns an error text only when the program could not be started at all; a failure to wait for it or
// to read its output is reported in the result.
[[nodiscard]] std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                                    const ProcessOptions& options = {});

// The text that explains a failed child: its trimmed stderr, else its trimmed stdout, else
// "{command} exited with status {code}" (or "... was killed by signal {n}").
[[nodiscard]] std::string tool_details_text(const std::vector<std::string>& argv, const ProcessResult& result);

// Finds an executable by name on PATH; empty when none is found.
[[nodiscard]] std::optional<std::filesystem::path> find_on_path(const std::string& name);

// Ends every child that run_process is running in this process (and its process group) with SIGKILL, and
// returns once they are gone, without collecting their status (their runners still do). Async-signal-safe:
// for a stop handler that is about to remove a file a child may still be writing.
void kill_running_children() noexcept;

// The processors this process may run on: those of its affinity mask (a process confined to a few of the
// machine's cores, by taskset or a container's CPU set, must not start a thread or a job for every core),
// else the machine's hardware threads; at least 1.
[[nodiscard]] std::size_t usable_processors();

// The variable that caps the threads a process starts for its own work: OpenMP's (LibRaw's loops read it)
// and so the pipeline's row bands too. A program running several pipelines at once gives each its share.
inline constexpr const char* THREAD_COUNT_VARIABLE = "OMP_NUM_THREADS";
// The thread count such a value asks for: its first number (OpenMP allows a list, one for each nesting
// level) when that is a whole number above 0; none otherwise.
[[nodiscard]] std::optional<std::size_t> requested_thread_count(std::string_view value);
// The same for this process's environment.
[[nodiscard]] std::optional<std::size_t> requested_thread_count();

}  // namespace glintrove::common
