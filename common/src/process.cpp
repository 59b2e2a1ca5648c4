#include "glintrove/common/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "glintrove/common/text.h"

extern char** environ;

namespace glintrove::common {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// What the child reports through the status pipe when it cannot run the program.
enum class ChildStage : int { chdir = 1, nice = 2, exec = 3 };
struct ChildFailure {
  int stage;
  int error;
};

// Starts `exe` in its own process group with the pipes as stdout and stderr, default SIGPIPE handling and
// an empty signal mask (as the forked child sets up); gives 0 or the error number.
int spawn_child(pid_t& pid, const std::string& exe, std::vector<char*>& argv, std::vector<char*>& env, int out_fd,
                int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0) return error;
  if (const int error = posix_spawnattr_init(&attributes); error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return error;
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  int error = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  if (error == 0) {
    error = posix_spawnattr_setflags(
        &attributes, static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (error == 0) error = posix_spawn(&pid, exe.c_str(), &actions, &attributes, argv.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reads one stream to its end, keeping everything and reporting complete lines as they arrive. A last
// line without a newline is reported when the stream ends. A read error ends the reading and is kept in
// `read_error`.
// A callback that throws gets no further lines; its exception is rethrown once the child has been reaped.
void drain(int stream, int fd, std::string& text, const std::function<void(const std::string&)>& callback,
           const ProcessOptions& options, std::exception_ptr& failure, std::optional<std::string>& read_error) {
  auto on_line = [&](const std::string& line) {
    if (failure) return;
    try {
      callback(line);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  const bool want_lines = static_cast<bool>(callback);
  char buffer[8192];
  std::size_t line_start = 0;
  for (;;) {
    const std::ptrdiff_t n = options.read_stream ? options.read_stream(stream, fd, buffer, sizeof buffer)
                                                 : ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    const std::size_t old_size = text.size();
    text.append(buffer, static_cast<std::size_t>(n));
    if (!want_lines) continue;
    for (std::size_t i = old_size; i < text.size(); ++i) {
      if (text[i] == '\n') {
        on_line(text.substr(line_start, i - line_start));
        line_start = i + 1;
      }
    }
  }
  if (want_lines && line_start < text.size()) on_line(text.substr(line_start));
}

// Environment for the child: the inherited one with the extra entries replacing same-named entries.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool replaced =
        std::ranges::any_of(extra, [&](const std::string& x) { return name_of(x) == name_of(entry); });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Waits until the child has ended or `deadline` passes; true when the child was reaped into `status`, or
// when waiting failed (then `wait_errno` holds the error and `status` means nothing; the child is not ours
// to wait for any more, e.g. because SIGCHLD is ignored and the system reaped it).
bool wait_until(pid_t pid, int pidfd, Clock::time_point deadline, int& status, int& wait_errno) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      wait_errno = errno;
      return true;
    }
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
    }
  }
}

// The children run_process has started and not yet collected, for kill_running_children: lock-free slots
// (a stop handler may read them at any moment), 0 when free.
constexpr std::size_t CHILD_SLOTS = 64;
std::array<std::atomic<pid_t>, CHILD_SLOTS> running_children{};

// Holds a started child's slot until its runner has collected it.
class RunningChild {
 public:
  explicit RunningChild(pid_t pid) {
    for (auto& slot : running_children) {
      pid_t expected = 0;
      if (slot.compare_exchange_strong(expected, pid)) {
        slot_ = &slot;
        return;
      }
    }
  }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild() {
    if (slot_ != nullptr) slot_->store(0);
  }

 private:
  std::atomic<pid_t>* slot_ = nullptr;
};

void signal_group(pid_t pid, int sig) {
  // The child leads its own process group; signal the group so that its own children stop too.
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  const std::string path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string_view dir =
        std::string_view(path).substr(start, end == std::string::npos ? std::string_view::npos : end - start);
    // POSIX: an empty PATH entry is the current directory.
    const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? std::string_view(".") : dir) / name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      const ProcessOptions& options) {
  if (argv.empty() || argv.front().empty())
    return std::unexpected(std::string("cannot start a program: no program given"));
  const std::string& program = argv.front();

  std::filesystem::path executable;
  if (program.find('/') != std::string::npos) {
    executable = program;  // exec reports what is wrong with it
  } else if (auto found = find_on_path(program)) {
    executable = *found;
  } else {
    return std::unexpected(fmt::format("cannot start {}: {}", program, std::strerror(ENOENT)));
  }

  // Everything the child needs is built before fork: between fork and exec only async-signal-safe calls.
  std::vector<char*> child_argv;
  child_argv.reserve(argv.size() + 1);
  for (const auto& a : argv) child_argv.push_back(const_cast<char*>(a.c_str()));
  child_argv.push_back(nullptr);
  const std::vector<std::string> env = child_environment(options.extra_environment);
  std::vector<char*> child_env;
  child_env.reserve(env.size() + 1);
  for (const auto& e : env) child_env.push_back(const_cast<char*>(e.c_str()));
  child_env.push_back(nullptr);
  const std::string exe = executable.string();
  const std::string workdir = options.working_directory ? options.working_directory->string() : std::string();
  const bool change_dir = options.working_directory.has_value();
  const int nice_increment = options.nice_increment;

  auto out_pipe = make_pipe();
  auto err_pipe = make_pipe();
  auto status_pipe = make_pipe();
  if (!out_pipe || !err_pipe || !status_pipe) {
    const std::string why = !out_pipe ? out_pipe.error() : !err_pipe ? err_pipe.error() : status_pipe.error();
    return std::unexpected(fmt::format("cannot start {}: {}", program, why));
  }

  pid_t pid = -1;
  if (!change_dir && nice_increment == 0) {
    // Without a directory change or a priority change the child is made by posix_spawn, which does not
    // copy this process's page tables: a fork of a process holding hundreds of megabytes costs tens of
    // milliseconds, and every page the parent writes afterwards takes a copy-on-write fault.
    if (const int error = spawn_child(pid, exe, child_argv, child_env, out_pipe->write.get(), err_pipe->write.get());
        error != 0) {
      return std::unexpected(fmt::format("cannot start {}: {}", program, std::strerror(error)));
    }
  } else {
    pid = ::fork();
  }
  if (pid < 0) return std::unexpected(fmt::format("cannot start {}: {}", program, std::strerror(errno)));
  if (pid == 0) {
    auto fail = [&](ChildStage stage) {
      const ChildFailure failure{static_cast<int>(stage), errno};
      [[maybe_unused]] const ssize_t w = ::write(status_pipe->write.get(), &failure, sizeof failure);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    // Default signal handling and an empty mask, whatever the parent had.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (change_dir && ::chdir(workdir.c_str()) != 0) fail(ChildStage::chdir);
    if (nice_increment != 0) {
      errno = 0;
      const int current = ::getpriority(PRIO_PROCESS, 0);
      if (errno != 0 || ::setpriority(PRIO_PROCESS, 0, current + nice_increment) != 0) fail(ChildStage::nice);
    }
    // dup2 clears O_CLOEXEC on the new descriptors 1 and 2; the pipe originals close at exec.
    if (::dup2(out_pipe->write.get(), STDOUT_FILENO) < 0 || ::dup2(err_pipe->write.get(), STDERR_FILENO) < 0) {
      fail(ChildStage::exec);
    }
    ::execve(exe.c_str(), child_argv.data(), child_env.data());
    fail(ChildStage::exec);
  }

  ::setpgid(pid, pid);  // also from the parent, so the group exists before we might signal it
  const RunningChild running(pid);
  out_pipe->write.reset();
  err_pipe->write.reset();
  status_pipe->write.reset();

  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(status_pipe->read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const char* why = std::strerror(failure.error);
    switch (static_cast<ChildStage>(failure.stage)) {
      case ChildStage::chdir:
        return std::unexpected(
            fmt::format("cannot start {}: cannot change to directory {}: {}", program, workdir, why));
      case ChildStage::nice:
        return std::unexpected(fmt::format("cannot start {}: cannot lower its priority: {}", program, why));
      case ChildStage::exec:
        break;
    }
    return std::unexpected(fmt::format("cannot start {}: {}", program, why));
  }

  ProcessResult result;
  std::exception_ptr out_failure;
  std::exception_ptr err_failure;
  std::thread out_reader(drain, STDOUT_FILENO, out_pipe->read.get(), std::ref(result.stdout_text),
                         std::cref(options.on_stdout_line), std::cref(options), std::ref(out_failure),
                         std::ref(result.stdout_error));
  std::thread err_reader(drain, STDERR_FILENO, err_pipe->read.get(), std::ref(result.stderr_text),
                         std::cref(options.on_stderr_line), std::cref(options), std::ref(err_failure),
                         std::ref(result.stderr_error));

  const Fd pidfd(open_pidfd(pid));
  const auto start = Clock::now();
  const auto poll_interval = std::max(options.cancel_poll_interval, std::chrono::milliseconds(1));
  std::optional<Clock::time_point> time_limit;
  if (options.timeout) time_limit = start + *options.timeout;

  int status = 0;
  int wait_errno = 0;
  bool exited = false;
  while (!exited) {
    auto deadline = options.should_cancel ? Clock::now() + poll_interval : Clock::time_point::max();
    if (time_limit) deadline = std::min(deadline, *time_limit);
    exited = wait_until(pid, pidfd.get(), deadline, status, wait_errno);
    if (exited) break;
    if (time_limit && Clock::now() >= *time_limit) {
      result.timed_out = true;
    } else if (options.should_cancel && options.should_cancel()) {
      result.canceled = true;
    } else {
      continue;
    }
    // Stop: SIGTERM to the group, a grace period, then SIGKILL.
    signal_group(pid, SIGTERM);
    if (!wait_until(pid, pidfd.get(), Clock::now() + options.terminate_grace, status, wait_errno)) {
      signal_group(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
          wait_errno = errno;
          break;
        }
      }
    }
    // Whatever the child left behind in its group goes too, so that no one keeps the pipes open.
    ::kill(-pid, SIGKILL);
    exited = true;
  }

  out_reader.join();
  err_reader.join();
  if (out_failure) std::rethrow_exception(out_failure);
  if (err_failure) std::rethrow_exception(err_failure);

  if (wait_errno != 0) {
    result.wait_error = std::strerror(wait_errno);  // the exit status is unknown: never taken for a success
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

std::string tool_details_text(const std::vector<std::string>& argv, const ProcessResult& result) {
  if (auto err = trim(result.stderr_text); !err.empty()) return std::string(err);
  if (auto out = trim(result.stdout_text); !out.empty()) return std::string(out);
  const std::string command = join(argv, " ");
  if (result.term_signal != 0) return fmt::format("{} was killed by signal {}", command, result.term_signal);
  return fmt::format("{} exited with status {}", command, result.exit_code);
}

std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

std::optional<std::size_t> requested_thread_count(std::string_view value) {
  const std::string_view first = value.substr(0, value.find(','));
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), count);
  if (error != std::errc() || end != first.data() + first.size() || count == 0) return std::nullopt;
  return count;
}

std::optional<std::size_t> requested_thread_count() {
  const char* value = std::getenv(THREAD_COUNT_VARIABLE);
  return value != nullptr ? requested_thread_count(value) : std::nullopt;
}

void kill_running_children() noexcept {
  for (const auto& slot : running_children) {
    const pid_t pid = slot.load();
    if (pid <= 0) continue;
    // Only a child of this process that is not yet collected (a slot is freed just after its collection).
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) continue;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
}

}  // namespace glintrove::common
