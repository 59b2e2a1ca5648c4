/*
 * Checks how run_process starts a child program, collects its two output streams, stops it and
 * reports how it ended, along with the small helpers for PATH lookup, thread counts and failure
 * texts. Many of the tests run a helper program from the build directory, steer the run through
 * ProcessOptions and then compare the ProcessResult. A child that could not be started gives an
 * error text, while one that exited badly, was signalled or could not be waited for still gives a
 * result. Some callbacks feed back into the run: a line callback sets a flag that should_cancel
 * then reads.
 */
#include "glintrove/common/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "glintrove/testing/child_signal.h"
#include "glintrove/testing/temp_dir.h"

namespace glintrove::common {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The macro has to be a string literal, since it is joined to "/common/" at compile time.
std::string program(const std::string& name) { return std::string(GLINTROVE_BINARY_DIR "/common/") + name; }

TEST(RunProcess, PassesArgumentsUntouchedWithoutAShell) {
  // Each argument is one that a shell would split, expand, run or drop. The empty last one must
  // survive too, and shows as the second newline at the end of the expected text.
  const std::vector<std::string> argv{program("print_args"), "two words", "$HOME", "; echo hi", "*", ""};
  auto result = run_process(argv);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->succeeded());
  EXPECT_EQ(result->stdout_text, "two words\n$HOME\n; echo hi\n*\n\n");
}

TEST(RunProcess, FindsBareNamesOnPath) {
  auto result = run_process({"true"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_TRUE(find_on_path("sh").has_value());
  EXPECT_FALSE(find_on_path("surely-no-such-program-here").has_value());
}

// A failed start is told apart from a child that ran and failed: it gives no ProcessResult, only a
// text with the program as the caller wrote it and the system's reason.
TEST(RunProcess, ProgramThatCannotStartIsAnErrorText) {
  const glintrove::testing::TempDir temp;
  const auto& dir = temp.path();
  const auto not_executable = dir / "plain.txt";
  // The unnamed stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before its mode is set. Mode 0644 has no execute bit, so exec is refused even for
  // root.
  std::ofstream(not_executable) << "hello";
  ::chmod(not_executable.c_str(), 0644);

  struct Case {
    std::string program;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"surely-no-such-program-here", "cannot start surely-no-such-program-here: No such file or directory"},
      {(dir / "missing").string(), "cannot start " + (dir / "missing").string() + ": No such file or directory"},
      {not_executable.string(), "cannot start " + not_executable.string() + ": Permission denied"},
      {dir.string(), "cannot start " + dir.string() + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto result = run_process({c.program});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
  // The program itself exists here, so the error can only come from the missing working directory.
  ProcessOptions bad_dir;
  bad_dir.working_directory = dir / "no-such-dir";
  auto result = run_process({program("print_args")}, bad_dir);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("cannot change to directory"));
}

TEST(RunProcess, ExitStatusAndSignalAreReported) {
  // The spaces and the newline around "boom" must come back as written: captured text is raw, and
  // trimming is left to tool_details_text.
  auto failed = run_process({program("exit_with"), "7", "  boom \n"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 7);
  EXPECT_FALSE(failed->succeeded());
  EXPECT_EQ(failed->stderr_text, "  boom \n");

  auto crashed = run_process({program("crasher")});
  ASSERT_TRUE(crashed);
  // An exit code of -1 means there was no exit status, so term_signal has to be read to learn how
  // the child ended.
  EXPECT_EQ(crashed->exit_code, -1);
  EXPECT_EQ(crashed->term_signal, SIGSEGV);
  EXPECT_EQ(crashed->stdout_text, "about to crash\n");
  EXPECT_FALSE(crashed->succeeded());
}

// A stop handler ends the children that runners are waiting for (each in a process group of its own, which a
// signal to this process's group does not reach), and returns only once they are gone; the runners still
// collect them and report the signal.
TEST(RunProcess, RunningChildrenAreKilledOnRequestAndStillCollected) {
  std::vector<std::thread> runners;
  // Sized before the threads start and never resized, so each runner can write its own element
  // without a lock.
  std::vector<ProcessResult> results(2);
  std::atomic<int> started{0};
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs;
    // the rest is shared by reference.
    runners.emplace_back([&, i] {
      ProcessOptions options;
      options.timeout = std::chrono::seconds(60);
      options.on_stdout_line = [&](const std::string&) { ++started; };
      // Each child prints one line, so a count of 2 means both are up. With exec, sleep takes over
      // the shell's process, so the signal that ends it is the one the runner collects.
      auto result = run_process({"/bin/sh", "-c", "echo up; exec sleep 60"}, options);
      ASSERT_TRUE(result.has_value()) << result.error();
      results[i] = *result;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (started.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(started.load(), 2);
  const auto before = std::chrono::steady_clock::now();
  kill_running_children();
  for (auto& runner : runners) runner.join();
  // Children left alone would sleep for 60 s, which is also the runners' timeout, so a join within
  // 30 s shows that the kill ended them.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  // SIGKILL also rules out the timeout path, which starts with SIGTERM.
  for (const ProcessResult& result : results) EXPECT_EQ(result.term_signal, SIGKILL);
  kill_running_children();  // none left: nothing to do
}

TEST(RunProcess, ChattyChildOnBothStreamsDoesNotDeadlock) {
  std::atomic<int> out_lines{0};
  std::atomic<int> err_lines{0};
  ProcessOptions options;
  options.on_stdout_line = [&](const std::string& line) {
    if (line.starts_with("out line ")) ++out_lines;
  };
  options.on_stderr_line = [&](const std::string& line) {
    if (line.starts_with("err line ")) ++err_lines;
  };
  options.timeout = 30s;  // a deadlock shows as a time-out rather than a hung test
  auto result = run_process({program("chatty"), "40000"}, options);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->timed_out);
  // chatty returns 3 after its last burst, so this status shows that it wrote everything and was
  // not stopped early.
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(out_lines, 40000);
  EXPECT_EQ(err_lines, 40000);
  // 1u << 20 is 1,048,576 bytes, far more than a pipe holds by default, so the child can only
  // finish if both streams are drained while it runs.
  EXPECT_GT(result->stdout_text.size(), 1u << 20);
  EXPECT_EQ(result->stdout_text.size(), result->stderr_text.size());
  EXPECT_TRUE(result->stdout_text.ends_with("out line 00039999 ........................\n"));
}

TEST(RunProcess, LinesArriveWhileTheChildRunsAndLastPartialLineIsDelivered) {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::atomic<bool> saw_started{false};
  ProcessOptions options;
  options.on_stdout_line = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
    if (line == "started") saw_started = true;
  };
  // Cancel only once the first line has been seen: proves lines are delivered before the child ends.
  options.should_cancel = [&] { return saw_started.load(); };
  options.cancel_poll_interval = 10ms;
  auto result = run_process({program("sleeper"), "20"}, options);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->canceled);
  // Read without the mutex, which relies on no line callback running once run_process has
  // returned.
  EXPECT_EQ(lines, std::vector<std::string>{"started"});

  std::vector<std::string> partial;
  ProcessOptions partial_options;
  partial_options.on_stdout_line = [&](const std::string& line) { partial.push_back(line); };
  // The empty second argument keeps stderr silent so that the third can reach stdout. Its text
  // "a\n\nno newline" gives three lines: the empty one in the middle counts, and the end of the
  // stream completes the last.
  ASSERT_TRUE(run_process({program("exit_with"), "0", "", "a\n\nno newline"}, partial_options));
  EXPECT_EQ(partial, (std::vector<std::string>{"a", "", "no newline"}));
}

TEST(RunProcess, TimeoutStopsTheChildWithSigterm) {
  ProcessOptions options;
  options.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto result = run_process({program("sleeper"), "30"}, options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->timed_out);
  EXPECT_FALSE(result->canceled);
  // SIGTERM here means the child ended at the first, polite signal, with no need for SIGKILL.
  EXPECT_EQ(result->term_signal, SIGTERM);
  EXPECT_FALSE(result->succeeded());
  EXPECT_LT(elapsed, 10s);
}

TEST(RunProcess, ChildIgnoringSigtermIsKilledAfterTheGrace) {
  std::atomic<bool> ready{false};
  ProcessOptions options;
  // Cancelling waits for "ready", because a SIGTERM that came before the child ignores it would
  // end the child at once and the result would show SIGTERM. Any other line would set the flag
  // back to false.
  options.on_stdout_line = [&](const std::string& line) { ready = line == "ready"; };
  options.should_cancel = [&] { return ready.load(); };
  options.cancel_poll_interval = 10ms;
  // The time the child gets between SIGTERM and SIGKILL.
  options.terminate_grace = 300ms;
  auto result = run_process({program("ignore_sigterm")}, options);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->canceled);
  EXPECT_EQ(result->term_signal, SIGKILL);
}

TEST(RunProcess, StoppingReachesGrandchildrenHoldingThePipes) {
  // The grandchild keeps stdout open; without signalling the whole group the readers would wait 30 s.
  ProcessOptions options;
  options.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto result = run_process({program("sleeper"), "30", "--spawn"}, options);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->timed_out);
  // timed_out would be set even if the readers then hung until the grandchild ended, so the
  // elapsed time is the real check.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunProcess, WorkingDirectoryNiceAndEnvironment) {
  ::setenv("GLINTROVE_TEST_INHERITED", "parent", 1);
  ::setenv("GLINTROVE_TEST_REPLACED", "old", 1);
  ProcessOptions options;
  options.working_directory = "/tmp";
  options.nice_increment = 3;
  // PRINT_ENV names the variables that print_args lists on stderr, in this order. The three cover
  // a variable inherited from the parent, one whose parent value "old" is overridden, and a new
  // one whose value itself contains "=".
  options.extra_environment = {"PRINT_ENV=GLINTROVE_TEST_INHERITED,GLINTROVE_TEST_REPLACED,GLINTROVE_TEST_NEW",
                               "GLINTROVE_TEST_REPLACED=new", "GLINTROVE_TEST_NEW=a=b"};
  auto result = run_process({program("print_args")}, options);
  ASSERT_TRUE(result) << result.error();
  // Niceness adds to the parent's own and stops at 19: a parent at 0 gives 3, a parent at 18 gives
  // 19 rather than 21.
  const int parent_nice = ::getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(result->stderr_text, "cwd=/tmp\nnice=" + std::to_string(std::min(parent_nice + 3, 19)) +
                                     "\nGLINTROVE_TEST_INHERITED=parent\nGLINTROVE_TEST_REPLACED=new\n"
                                     "GLINTROVE_TEST_NEW=a=b\n");
}

TEST(RunProcess, NoDescriptorLeaksIntoTheChildOrTheParent) {
  // Listing the directory opens a descriptor of its own, which is counted in both calls and so
  // cancels out in the comparison.
  auto count_parent_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto before = count_parent_fds();
  auto result = run_process({program("count_fds")});
  ASSERT_TRUE(result);
  // stdin, stdout, stderr; nothing of the runner's pipes. (The test runner may hold extra inherited fds
  // without CLOEXEC; compare with what a child of this process gets anyway.)
  int inherited = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    // Descriptors 0 to 2 are already in the 3 below, and close-on-exec ones vanish at exec. With
    // one other open descriptor the child should report 3 + 1 = 4.
    if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) ++inherited;
  }
  EXPECT_EQ(std::stoi(result->stdout_text), 3 + inherited);
  // Repeated runs make even a leak of one descriptor per run add up, and the failed start after
  // them covers the error path.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run_process({program("exit_with"), "1"}));
  ASSERT_FALSE(run_process({"/nonexistent/program"}));
  EXPECT_EQ(count_parent_fds(), before);
}

TEST(RunProcess, ThrowingLineCallbackIsRethrownAfterTheChildIsReaped) {
  ProcessOptions options;
  options.on_stdout_line = [](const std::string&) { throw std::runtime_error("callback failed"); };
  EXPECT_THROW((void)run_process({program("chatty"), "5000"}, options), std::runtime_error);
}

TEST(RunProcess, FailedWaitIsReportedNotTakenForSuccess) {
  // While SIGCHLD is ignored the kernel discards the status of ended children and waitpid fails
  // with ECHILD. The object must live until the loop is done.
  const glintrove::testing::ChildSignalIgnored ignored;
  for (const bool nice : {false, true}) {  // spawned, and forked (a priority change needs fork)
    SCOPED_TRACE(nice ? "forked" : "spawned");
    ProcessOptions options;
    options.nice_increment = nice ? 1 : 0;
    auto result = run_process({program("exit_with"), "0"}, options);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->wait_error.has_value());
    EXPECT_EQ(*result->wait_error, std::strerror(ECHILD));
    // The child did exit with 0, but that status is lost, so the code must stay at -1 and not read
    // as a success.
    EXPECT_EQ(result->exit_code, -1);
    EXPECT_FALSE(result->succeeded());
  }
}

TEST(RunProcess, ReadErrorIsReportedWithWhatWasReadBefore) {
  ProcessOptions options;
  // The first chunk of standard output arrives, then the pipe fails; standard error reads normally.
  std::atomic<bool> failed{false};
  options.read_stream = [&failed](int stream, int fd, char* buffer, std::size_t size) -> std::ptrdiff_t {
    // exchange returns the old value: false on the first stdout read, which goes through, and true
    // on later ones, which fail. The stream is tested first, so stderr reads never touch the flag.
    if (stream == STDOUT_FILENO && failed.exchange(true)) {
      errno = EIO;
      return -1;
    }
    return ::read(fd, buffer, stream == STDOUT_FILENO ? 4 : size);
  };
  auto result = run_process({program("print_args"), "abcdefgh"}, options);
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->stdout_error.has_value());
  EXPECT_EQ(*result->stdout_error, std::strerror(EIO));
  // The first read was limited to 4 bytes, so "abcd" of "abcdefgh" is kept although the next read
  // failed.
  EXPECT_EQ(result->stdout_text.size(), 4u);
  EXPECT_FALSE(result->stderr_error.has_value());
  EXPECT_FALSE(result->succeeded());
}

// A list such as "8,2" yields its first entry. That entry must be digits only, with no sign, space
// or trailing letter, and zero or a number too large for size_t gives no count.
TEST(RequestedThreadCount, TakesTheFirstWholeNumberAboveZero) {
  const struct {
    std::string_view value;
    std::optional<std::size_t> count;
  } cases[] = {{"4", 4},
               {"1", 1},
               {"8,2", 8},
               {"0", std::nullopt},
               {"", std::nullopt},
               {"-2", std::nullopt},
               {"2x", std::nullopt},
               {" 3", std::nullopt},
               {",4", std::nullopt},
               {"99999999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(requested_thread_count(c.value), c.count);
  }
}

// Text counts only after trimming, so a stderr of blanks and tabs gives way to stdout, and blank
// stdout to a status line. That line joins argv with plain spaces and no quotes, so "a b.dng"
// can't be told from two arguments: it is for reading, not for running.
TEST(ToolDetailsText, PrefersStderrThenStdoutThenStatus) {
  const std::vector<std::string> argv{"exiftool", "-j", "a b.dng"};
  struct Case {
    std::string out, err;
    int exit_code, term_signal;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"out text", "  err text\n", 1, 0, "err text"},
      {"\n out text \n", " \n\t", 1, 0, "out text"},
      {"", "", 2, 0, "exiftool -j a b.dng exited with status 2"},
      {" ", "", -1, 9, "exiftool -j a b.dng was killed by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ProcessResult r;
    r.stdout_text = c.out;
    r.stderr_text = c.err;
    r.exit_code = c.exit_code;
    r.term_signal = c.term_signal;
    EXPECT_EQ(tool_details_text(argv, r), c.expected);
  }
}

}  // namespace
}  // namespace glintrove::common
