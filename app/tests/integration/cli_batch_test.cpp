// `glintrove batch` as a user runs it: a copy of the program with a fake pipeline among its resources.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../fake_pipeline.h"
#include "glintrove/common/process.h"
#include "glintrove/pipeline/cli.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/pipeline/tuning.h"
#include "glintrove/testing/failure_text.h"
#include "glintrove/testing/temp_dir.h"

namespace glintrove::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Runs a copy of the program as a child process and checks its exit status, its output and the
// files it leaves. A test lays out a shoot folder, installs a shell script in the pipeline's place
// with fake(), then starts the program through run(), run_on_terminal() or run_process directly.
// Each start of the script appends to pipeline_log, so a missing log shows that no pair was
// processed. The tests share no state: program, folders and application data live in a temporary
// directory that belongs to one test.
class CliBatchTest : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are initialised from it, and members are
  // initialised in the order they are declared.
  glintrove::testing::TempDir dir;
  fs::path program = dir.path() / "bin" / "glintrove";
  fs::path shoot = dir.path() / "shoot";

  // copy_file does not create missing folders, so bin/ has to be made first. The script from
  // fake() goes into resources/ beside this copy, which is why the built program is not started in
  // place.
  void SetUp() override {
    fs::create_directories(program.parent_path());
    fs::copy_file(GLINTROVE_PROGRAM, program);
  }
  fs::path pipeline_log = dir.path() / "pipeline-calls.log";  // every start of the fake pipeline

  // Replaces the script of an earlier call, so a test can change the pipeline's behaviour between
  // two runs. The log is only appended to: a test that wants to see one run's starts has to remove
  // it before.
  void fake(const std::string& body) {
    testing::write_fake_pipeline(dir.path() / "bin" / "resources" / "binaries" / "glintrove-hdr-pipeline", body,
                                 pipeline_log);
  }
  // The contents are placeholders; the scripts in these tests use only the paths. The JPEG's
  // extension shows up again in the expected output name: A.JPG gives A_ultraHDR.JPG, while a
  // C.jpg gives a lower-case .jpg.
  void pair(const std::string& stem) {
    dir.write("shoot/" + stem + ".DNG", "raw");
    dir.write("shoot/" + stem + ".JPG", "jpeg");
  }
  // Takes the arguments without the program's name, which is put in front here. A program that
  // could not be started is recorded as a test failure and answered with an empty result, so the
  // caller's further checks still run instead of dereferencing nothing.
  common::ProcessResult run(std::vector<std::string> args, common::ProcessOptions options = {}) {
    args.insert(args.begin(), program.string());
    // Keeps the application data inside the temporary directory, away from that of the user
    // running the tests. It is added after the caller's own variables, so a test that needs
    // another value has to bypass run().
    options.extra_environment.push_back("XDG_DATA_HOME=" + (dir.path() / "data").string());
    auto result = common::run_process(args, options);
    EXPECT_TRUE(result.has_value());
    return result ? *result : common::ProcessResult{};
  }
};

// The pipeline's own text for a strength it refuses.
std::string pipeline_strength_error(double strength) {
  // Asks the pipeline library itself, in the test's own process, so the expected text follows the
  // library's wording instead of being written out a second time here.
  pipeline::PipelineOptions options;
  options.strength = strength;
  return glintrove::testing::failure_text<pipeline::PipelineError>(
      [&] { (void)pipeline::resolve_encode_tuning(options); });
}

// A pair that could run has to be there: without one, a missing pipeline log would prove nothing
// about the order of checking and processing.
TEST_F(CliBatchTest, EveryOptionIsCheckedBeforeAnyPairRuns) {
  fake(testing::SUCCEEDING_BODY);
  pair("A");
  // An existing path that is a regular file, for the case where --output-dir names something that
  // cannot be a folder.
  const std::string a_file = dir.write("a-file", "x").string();
  struct Case {
    std::vector<std::string> args;  // after "batch FOLDER"
    int exit_code;
    std::string message;  // in standard error
  };
  // The values sit close to the limits: 1.0000001 is refused while 1.0 is accepted further down,
  // and 257 is one above the largest job count. The 23-digit number fits no 64-bit integer and
  // must be refused with the same words, not wrapped or cut to some valid count.
  const std::vector<Case> cases = {
      {{"--strength", "3"}, 2, "glintrove batch: " + pipeline_strength_error(3)},
      {{"--strength", "-0.5"}, 2, "glintrove batch: " + pipeline_strength_error(-0.5)},
      {{"--strength", "1.0000001"}, 2, "glintrove batch: " + pipeline_strength_error(1.0000001)},
      {{"--strength", "nan"}, 2, "glintrove batch: " + pipeline_strength_error(std::nan(""))},
      {{"--strength", "-inf"}, 2, "glintrove batch: " + pipeline_strength_error(-INFINITY)},
      {{"--strength", "high"}, 2, "glintrove batch: --strength needs a number, not high"},
      {{"--strength"}, 2, "glintrove batch: --strength needs a value"},
      {{"--flavor", "apple"}, 2, "glintrove batch: --flavor must be ultrahdr or web, not apple"},
      {{"--raw-source", "dcraw"}, 2, "glintrove batch: --raw-source must be libraw or apple-raw, not dcraw"},
      {{"--raw-source", "apple-raw"}, 2, "glintrove batch: Apple RAW decode requested but this is not macOS."},
      {{"--output-dir", a_file}, 2, "glintrove batch: --output-dir " + a_file + " is not a folder"},
      {{"--output-dir", "out", "--alongside"}, 2, "glintrove batch: --output-dir and --alongside exclude each other"},
      {{"--select"}, 2, "glintrove batch: --select needs at least one stem"},
      {{"--select", "Nope"}, 2, "glintrove batch: no pair named Nope in " + shoot.string()},
      {{"--bogus"}, 2, "glintrove batch: unknown option --bogus"},
      {{"--jobs"}, 2, "glintrove batch: --jobs needs a value"},
      // An option after a valued one is a forgotten value, not the value: "--output-dir --list" once made a
      // folder "--list" and processed every pair instead of listing them.
      {{"--output-dir", "--list"}, 2, "glintrove batch: --output-dir needs a value"},
      {{"--flavor", "--json"}, 2, "glintrove batch: --flavor needs a value"},
      {{"--strength", "--skip-existing"}, 2, "glintrove batch: --strength needs a value"},
      {{"--jobs", "-1"}, 2, "glintrove batch: --jobs needs a whole number from 0 to 256, not -1"},
      {{"--jobs", "two"}, 2, "glintrove batch: --jobs needs a whole number from 0 to 256, not two"},
      {{"--jobs", "2.5"}, 2, "glintrove batch: --jobs needs a whole number from 0 to 256, not 2.5"},
      {{"--jobs", ""}, 2, "glintrove batch: --jobs needs a whole number from 0 to 256, not "},
      {{"--jobs", "257"}, 2, "glintrove batch: --jobs needs a whole number from 0 to 256, not 257"},
      {{"--jobs", "99999999999999999999999"},
       2,
       "glintrove batch: --jobs needs a whole number from 0 to 256, not 99999999999999999999999"},
      {{"second-folder"}, 2, "glintrove batch: only one folder, please (got " + shoot.string() + " and second-folder)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args{"batch", shoot.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = run(args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    // The added line end makes the message match up to the end of its line; otherwise an expected
    // "not 2" would also be found in "not 2.5".
    EXPECT_THAT(result.stderr_text, HasSubstr(c.message + "\n"));
    EXPECT_FALSE(fs::exists(pipeline_log)) << "a pair ran";
    // Normally there is nothing to remove, which fs::remove accepts. If a case did start the
    // pipeline, this keeps its log from failing the cases after it as well.
    fs::remove(pipeline_log);
  }

  // A bad argument is said in one line with the way to the help, not buried above the whole help text.
  EXPECT_EQ(run({"batch", shoot.string(), "--bogus"}).stderr_text,
            "glintrove batch: unknown option --bogus\nRun 'glintrove batch --help' for the options.\n");

  // The edges of the range and the presets are accepted and reach the pipeline.
  for (const char* strength : {"-0.25", "0", "0.5", "1.0"}) {
    SCOPED_TRACE(strength);
    const auto result = run({"batch", shoot.string(), "--strength", strength});
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_TRUE(fs::exists(pipeline_log));
    // Without this, the log of the first strength would satisfy the check for the other three.
    fs::remove(pipeline_log);
  }
}

TEST_F(CliBatchTest, HelpTellsTheBatchOptionsAndExitsWithoutWork) {
  fake(testing::SUCCEEDING_BODY);
  pair("A");
  // The second command line also holds a strength outside the accepted range. Help asked for
  // anywhere wins over that error: exit status 0, not 2.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"batch", "--help"},
        std::vector<std::string>{"batch", shoot.string(), "--strength", "9", "-h"}}) {
    const auto result = run(args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_THAT(result.stdout_text, StartsWith("Usage: glintrove batch FOLDER [options]"));
    for (const char* option : {"--list", "--verbose", "--json", "--strength X", "--output-dir DIR", "Exit status"}) {
      EXPECT_THAT(result.stdout_text, HasSubstr(option));
    }
    // Fits a terminal 100 columns wide (the texts are in UTF-8; "·" and "→" take one column).
    std::istringstream lines(result.stdout_text);
    for (std::string line; std::getline(lines, line);) {
      // Counts the bytes that do not continue a UTF-8 character, that is, those not of the form
      // 10xxxxxx. The arrow is E2 86 92: only E2 counts, so three bytes make one column.
      const auto columns = std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
      EXPECT_LE(columns, 100) << line;
    }
  }
  // Checked once after the loop, so it covers both command lines, including the one that names a
  // folder with a pair in it.
  EXPECT_FALSE(fs::exists(pipeline_log));
  const auto program_help = run({"--help"});
  EXPECT_EQ(program_help.exit_code, 0);
  EXPECT_THAT(program_help.stdout_text, HasSubstr("glintrove batch FOLDER --list [--json]"));
  EXPECT_THAT(program_help.stdout_text, HasSubstr("--verbose"));
}

TEST_F(CliBatchTest, UnpairedFilesAreCountedAndListedWithVerbose) {
  fake(testing::SUCCEEDING_BODY);
  pair("A");
  // B.DNG and other.jpg share a folder but not a stem, so they form no pair. With lonely.JPG that
  // makes one RAW without a JPEG and two JPEGs without a RAW file.
  dir.write("shoot/day 2/B.DNG", "raw");
  dir.write("shoot/lonely.JPG");
  dir.write("shoot/day 2/other.jpg");
  auto result = run({"batch", shoot.string(), "--list"});
  EXPECT_THAT(result.stdout_text, HasSubstr("1 pair matched in " + shoot.string() +
                                            " · 1 without a JPEG · 2 without a RAW file (--verbose lists them)\n"));
  EXPECT_THAT(result.stdout_text, Not(HasSubstr("lonely.JPG")));

  // The slash at the end of the folder must not disturb the listed names, which stay relative to
  // the folder and sorted: "day 2/other.jpg" comes before "lonely.JPG".
  result = run({"batch", shoot.string() + "/", "--list", "--verbose"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.stdout_text, HasSubstr(" · 2 without a RAW file\n"
                                            "Without a JPEG:\n"
                                            "  day 2/B.DNG\n"
                                            "Without a RAW file:\n"
                                            "  day 2/other.jpg\n"
                                            "  lonely.JPG\n"));
  EXPECT_FALSE(fs::exists(pipeline_log));
}

TEST_F(CliBatchTest, ListJsonIsOneObjectPerLineAndProcessesNothing) {
  fake(testing::SUCCEEDING_BODY);
  pair("A");
  pair("B");
  dir.write("shoot/sub/C.DNG", "raw");
  dir.write("shoot/sub/C.jpg", "jpeg");
  dir.write("shoot/UltraHDR Output/B_ultraHDR.JPG", "GContainer");  // B's output of this flavor exists
  // A file at C's output path that the pipeline did not make: no match, and C's output goes beside it.
  dir.write("shoot/sub/UltraHDR Output/C_ultraHDR.jpg", "a camera JPEG");

  auto result = run({"batch", shoot.string(), "--list", "--json"});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  std::vector<nlohmann::json> lines;
  std::istringstream stream(result.stdout_text);
  for (std::string line; std::getline(stream, line);) {
    SCOPED_TRACE(line);
    // parse would throw on a line that is not JSON; checking first turns that into an ordinary
    // failure, with the line shown by the trace.
    ASSERT_TRUE(nlohmann::json::accept(line));
    lines.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(lines.size(), 3u) << result.stdout_text;
  const fs::path out = shoot / "UltraHDR Output";
  // array() keeps the outer list an array, while each inner list of name and value pairs becomes
  // an object. Objects compare by content, so the order of the keys in a printed line does not
  // matter, but the order of the pairs does.
  const nlohmann::json expected = nlohmann::json::array({
      {{"stem", "A"},
       {"raw", (shoot / "A.DNG").string()},
       {"jpeg", (shoot / "A.JPG").string()},
       {"output", (out / "A_ultraHDR.JPG").string()},
       {"outputExists", false}},
      {{"stem", "B"},
       {"raw", (shoot / "B.DNG").string()},
       {"jpeg", (shoot / "B.JPG").string()},
       {"output", (out / "B_ultraHDR.JPG").string()},
       {"outputExists", true}},
      {{"stem", "C"},
       {"raw", (shoot / "sub" / "C.DNG").string()},
       {"jpeg", (shoot / "sub" / "C.jpg").string()},
       {"output", (shoot / "sub" / "UltraHDR Output" / "C-2_ultraHDR.jpg").string()},
       {"outputExists", false}},
  });
  EXPECT_EQ(nlohmann::json(lines), expected);
  // The count line goes to standard error, so that standard output holds only the list.
  EXPECT_THAT(result.stderr_text, HasSubstr("3 pairs matched"));

  // The options choose the pairs and the outputs as for a run (B's Ultra HDR file is no Web HDR output),
  // and a relative folder gives absolute paths.
  common::ProcessOptions in_dir;
  // The program is started by its absolute path, so changing the working directory affects only
  // how it resolves "shoot".
  in_dir.working_directory = dir.path();
  result = run({"batch", "shoot", "--list", "--json", "--select", "B", "--flavor", "web"}, in_dir);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  // Parsing the whole output as one value also proves that only B was listed: a second object
  // after the first would be a parse error.
  EXPECT_EQ(nlohmann::json::parse(result.stdout_text), nlohmann::json({{"stem", "B"},
                                                                       {"raw", (shoot / "B.DNG").string()},
                                                                       {"jpeg", (shoot / "B.JPG").string()},
                                                                       {"output", (out / "B_web.JPG").string()},
                                                                       {"outputExists", false}}))
      << result.stdout_text;
  // --skip-existing leaves out what a run would skip.
  result = run({"batch", shoot.string(), "--list", "--json", "--skip-existing"});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  // This search depends on the JSON being written without spaces. The two checks below use the
  // same form, so a change of formatting fails there instead of letting this one pass for the
  // wrong reason.
  EXPECT_THAT(result.stdout_text, Not(HasSubstr("\"stem\":\"B\"")));
  EXPECT_THAT(result.stdout_text, HasSubstr("\"stem\":\"A\""));
  EXPECT_THAT(result.stdout_text, HasSubstr("\"stem\":\"C\""));

  result = run({"batch", shoot.string(), "--list", "--select", "B"});
  EXPECT_THAT(result.stdout_text, HasSubstr("B: " + (shoot / "B.DNG").string() + " + " + (shoot / "B.JPG").string() +
                                            " → " + (out / "B_ultraHDR.JPG").string() + " (exists)\n"));
  EXPECT_FALSE(fs::exists(pipeline_log));
}

// The program on a pseudo-terminal: everything it wrote there, and its exit status.
struct TerminalRun {
  std::string output;
  // Stays -1 when the fork failed, and is set to -1 when a signal ended the program, so it cannot
  // be mistaken for a real exit status.
  int exit_code = -1;
};

// args[0] has to be a path, since execv does not search PATH. The variables are added to the
// environment the child inherits from the test and do not touch the test's own.
TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
  // A new pseudo-terminal would otherwise have no size set. With 200 columns, the live line the
  // test looks for stays far from the right edge.
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 200;
  int terminal = -1;
  // The child gets the new terminal as its standard input, output and error, which is what makes
  // it see a terminal at all; the parent keeps the other end in `terminal`.
  const pid_t child = ::forkpty(&terminal, nullptr, nullptr, &size);
  if (child == 0) {
    for (const auto& variable : environment) ::putenv(const_cast<char*>(variable.c_str()));
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  TerminalRun run;
  if (child < 0) return run;
  // A limit for a program that hangs; a normal run ends the loop much sooner, when the terminal is
  // closed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{terminal, POLLIN, 0};
    // Waits at most 200 ms at a time, so the deadline is looked at even while the program prints
    // nothing. An interrupted poll returns -1 and is simply tried again.
    if (::poll(&ready, 1, 200) <= 0) continue;
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program and its children have closed the terminal
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  // Without the kill, the wait below could block for ever on a hung program. A program killed here
  // did not exit by itself, so its exit code becomes -1.
  if (std::chrono::steady_clock::now() >= deadline) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(terminal);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST_F(CliBatchTest, OnATerminalTheLiveLineShowsTheRunAndAnEstimateAfterTwoPairs) {
  // The pause keeps each pair running long enough for its live line to be drawn, and gives the
  // estimate a duration to work from.
  fake(
      "echo 'progress:{\"stage\":\"decode_started\",\"status\":\"running\",\"message\":\"Decoding.\"}' >&2\n"
      "sleep 0.4\n"
      "printf x > \"$out\"; printf '{}'");
  // Four pairs, so that two are still to come when the first two are done; with fewer, there would
  // be little or nothing left to estimate.
  for (const char* stem : {"A", "B", "C", "D"}) pair(stem);
  const auto run =
      run_on_terminal({program.string(), "batch", shoot.string()}, {"XDG_DATA_HOME=" + (dir.path() / "data").string()});
  EXPECT_EQ(run.exit_code, 0) << run.output;

  // The screen's lines as drawn: a carriage return starts a redraw of the live line.
  std::vector<std::string> drawn;
  // Empty pieces are dropped because a terminal turns each line end into a carriage return and a
  // line feed, which would give a blank entry per line. Text after the last break is not added to
  // the list.
  std::string current;
  for (const char c : run.output) {
    if (c == '\r' || c == '\n') {
      if (!current.empty()) drawn.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // Gives the index of the first drawn line that holds the text, or the number of lines when none
  // does. Callers compare with that size before they use the index.
  const auto first = [&](const std::string& text) {
    for (std::size_t i = 0; i < drawn.size(); ++i)
      if (drawn[i].find(text) != std::string::npos) return i;
    return drawn.size();
  };
  // The time is matched only as far as "0:0", so any elapsed time below ten seconds passes on a
  // slower machine.
  const std::size_t first_live = first("[1/4] A · decode_started · Decoding. │ 0 of 4 done · 0:0");
  const std::size_t second_done = first("[2/4] B · done");
  const std::size_t first_estimate = first(" left");
  ASSERT_LT(first_live, drawn.size()) << run.output;
  ASSERT_LT(second_done, drawn.size()) << run.output;
  // Has to be an assertion that stops the test, as the index is used on the list below.
  ASSERT_LT(first_estimate, drawn.size()) << "no estimate was shown:\n" << run.output;
  EXPECT_GT(first_estimate, second_done) << "an estimate before two pairs were done:\n" << run.output;
  // Two pairs of about 0.4 s are done and two remain, so both the elapsed time and the estimate
  // lie near one second and begin with 0:0.
  for (const char* part : {"[3/4] C · ", " │ 2 of 4 done · 0:0", " · about 0:0"}) {
    EXPECT_THAT(drawn[first_estimate], HasSubstr(part));
  }
  // The live line is redrawn in place (carriage return, erase the line).
  EXPECT_THAT(run.output, HasSubstr("\r\033[K[3/4] C"));
  EXPECT_THAT(run.output, HasSubstr("4/4 done · 0 skipped · 0 failed · 0 canceled"));

  // Without a terminal nothing of this is written.
  const auto piped = this->run({"batch", shoot.string(), "--output-dir", (dir.path() / "piped").string()});
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_THAT(piped.stdout_text, Not(HasSubstr(" done · 0:0")));
  EXPECT_THAT(piped.stdout_text, Not(HasSubstr("\r")));
}

TEST_F(CliBatchTest, SummaryFailuresAndExitStatus) {
  // The RAW's path decides the outcome: a name with "fail" in it makes the script print an error
  // and exit with 1, the others write an output.
  fake(
      "case \"$raw\" in *fail*) echo 'error: boom' >&2; exit 1 ;; esac\n"
      "echo 'progress:{\"stage\":\"decode_started\",\"status\":\"running\",\"message\":\"Decoding.\"}' >&2\n"
      "printf x > \"$out\"; printf '{}'");
  pair("A");
  pair("B_fail");
  pair("C");
  dir.write("shoot/lonely.JPG");
  auto result = run({"batch", shoot.string(), "--output-dir", (dir.path() / "out").string()});
  // One failed pair is enough for exit status 1, although the other two were written.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.stdout_text,
              HasSubstr("3 pairs matched in " + shoot.string() + " · 0 without a JPEG · 1 without a RAW file"));
  EXPECT_THAT(result.stdout_text, HasSubstr("[1/3] A: decode_started · Decoding."));
  EXPECT_THAT(result.stdout_text, HasSubstr("2/3 done · 0 skipped · 1 failed · 0 canceled"));
  EXPECT_THAT(result.stdout_text, HasSubstr("B_fail: Pipeline process failed with status exit status: 1."));
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "A_ultraHDR.JPG"));

  // Only the selected pair, as JSON, with skipping: nothing fails, exit 0.
  result = run({"batch", shoot.string(), "--select", "A", "--output-dir", (dir.path() / "out").string(), "--json"});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  const auto answer = nlohmann::json::parse(result.stdout_text);
  EXPECT_EQ(answer["total"], 1);
  EXPECT_EQ(answer["succeeded"], 1);
  EXPECT_EQ(answer["results"][0]["stem"], "A");

  result = run({"batch", shoot.string(), "--select", "Nope"});
  EXPECT_EQ(result.exit_code, 2);
  result = run({"batch", shoot.string(), "--flavor", "apple"});
  EXPECT_EQ(result.exit_code, 2);
  result = run({"batch", (dir.path() / "missing").string()});
  // A folder that does not exist ends with 1, like a failed pair; 2 is kept for arguments that are
  // wrong in themselves, such as the unknown stem and flavor above.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.stderr_text, HasSubstr("Folder not found: " + (dir.path() / "missing").string()));
}

TEST_F(CliBatchTest, PairsWithOneOutputNameAreNamedApartInTheSummary) {
  // Each output holds its RAW's path, and a gain-map marker: a file with neither a source mark nor a gain map
  // is no output, and a later look at the folder (the summary's) would not take it for the pair's own.
  fake("printf '%s GContainer' \"$raw\" > \"$out\"; printf '{}'");
  // The same stem in two folders with one common output folder: both pairs want X_ultraHDR.JPG, so
  // the second has to give way to X-2.
  for (const char* folder : {"a", "b"}) {
    dir.write(std::string("shoot/") + folder + "/X.DNG", "raw");
    dir.write(std::string("shoot/") + folder + "/X.JPG", "jpeg");
  }
  const auto out = dir.path() / "out";
  const auto result = run({"batch", shoot.string(), "--output-dir", out.string()});
  EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
  EXPECT_THAT(result.stdout_text, HasSubstr("2/2 done · 0 skipped · 0 failed · 0 canceled"));
  EXPECT_THAT(result.stdout_text, HasSubstr("→ " + (out / "X-2_ultraHDR.JPG").string()));
  EXPECT_THAT(result.stdout_text, HasSubstr("X (" + (shoot / "b" / "X.DNG").string() +
                                            ") is written as X-2_ultraHDR.JPG: another pair has the same output name"));
  std::ifstream first(out / "X_ultraHDR.JPG");
  std::ifstream second(out / "X-2_ultraHDR.JPG");
  std::string first_raw, second_raw;
  // Reading a word stops at the space before the marker, which leaves just the RAW's path. It
  // shows that each file came from its own pair and neither overwrote the other.
  first >> first_raw;
  second >> second_raw;
  EXPECT_EQ(first_raw, (shoot / "a" / "X.DNG").string());
  EXPECT_EQ(second_raw, (shoot / "b" / "X.DNG").string());
}

TEST_F(CliBatchTest, OnlyPairsThatWereWrittenAreSaidToBeWrittenUnderANumber) {
  // b/X fails and c/X is skipped (its numbered output from an earlier run is there): neither was written.
  fake(
      "case \"$raw\" in */b/*) echo 'error: broken' >&2; exit 1 ;; esac; printf '%s GContainer' \"$raw\" > \"$out\"; "
      "printf '{}'");
  for (const char* folder : {"a", "b", "c"}) {
    dir.write(std::string("shoot/") + folder + "/X.DNG", "raw");
    dir.write(std::string("shoot/") + folder + "/X.JPG", "jpeg");
  }
  const auto out = dir.path() / "out";
  // c/X is the third pair to want this name, hence the 3. The marker in the content makes the file
  // count as an existing output, which --skip-existing then skips.
  dir.write("out/X-3_ultraHDR.JPG", "GContainer");
  const auto result = run({"batch", shoot.string(), "--output-dir", out.string(), "--skip-existing"});
  EXPECT_EQ(result.exit_code, 1) << result.stdout_text << result.stderr_text;
  // a/X is written under the plain name, b/X fails and c/X is skipped, so no pair was written
  // under a number in this run.
  EXPECT_THAT(result.stdout_text, HasSubstr("1/3 done · 1 skipped · 1 failed · 0 canceled"));
  EXPECT_THAT(result.stdout_text, HasSubstr("✗ X: Pipeline process failed"));
  EXPECT_THAT(result.stdout_text, Not(HasSubstr("is written as"))) << result.stdout_text;
}

TEST_F(CliBatchTest, UnknownDataDirectoryIsReportedWithItsReason) {
  fake("printf '{}'");
  pair("A");
  common::ProcessOptions options;
  options.extra_environment = {"XDG_DATA_HOME=", "HOME="};
  // Starts the program directly because run() would add its own XDG_DATA_HOME and so supply the
  // very directory that has to be unknown here.
  const auto result = common::run_process({program.string(), "batch", shoot.string()}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 1);
  EXPECT_THAT(result->stderr_text,
              HasSubstr("Could not resolve the app data directory: could not find the application data "
                        "directory: HOME is not set"));
}

TEST_F(CliBatchTest, InterruptCancelsTheRunningAndWaitingPairs) {
  // The script would sleep far longer than the test needs, so the pairs can end in time only by
  // being cancelled.
  fake(
      "echo 'progress:{\"stage\":\"decode_started\",\"status\":\"running\",\"message\":\"Decoding.\"}' >&2\n"
      "sleep 30");
  pair("A");
  pair("B");
  pair("C");
  // One job leaves two pairs waiting, two jobs leave one. Both the interrupted and the waiting
  // pairs must be counted, so the summary says three cancelled either way.
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    // Atomic, so the count is right whichever threads call the two functions below.
    std::atomic<int> running{0};
    common::ProcessOptions options;
    options.on_stdout_line = [&](const std::string& line) {
      if (line.find("decode_started") != std::string::npos) ++running;
    };
    // SIGTERM, as Ctrl-C's SIGINT would, once every job is running.
    options.should_cancel = [&, wanted = std::stoi(jobs)] { return running.load() >= wanted; };
    // Time for the program to stop its pipelines and print the summary after the signal. The check
    // of term_signal below tells whether it managed that without being killed.
    options.terminate_grace = std::chrono::seconds(10);
    const auto result = run({"batch", shoot.string(), "--jobs", jobs}, options);
    EXPECT_EQ(result.term_signal, 0) << "the program did not end by itself";
    EXPECT_EQ(result.exit_code, 130);
    EXPECT_THAT(result.stdout_text, HasSubstr("0/3 done · 0 skipped · 0 failed · 3 canceled"));
    // A cancelled run must not leave its working folder behind in the application data.
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "artifacts"));
  }
}

TEST_F(CliBatchTest, SeveralJobsGiveTheSameLinesSummaryAndJson) {
  // The three runs wait for each other (they fail unless all three run at once); A then ends last.
  const auto started = dir.path() / "started";
  // Each script marks its start with a file, then waits until three are there. It gives up after
  // 500 rounds of 0.02 s, about ten seconds, with status 3, so pairs run one after another would
  // fail instead of hanging.
  fake("mkdir -p '" + started.string() + "'; touch '" + started.string() +
       "'/\"$(basename \"$raw\")\"\n"
       "i=0; while [ \"$(ls '" +
       started.string() +
       "' | wc -l)\" -lt 3 ]; do i=$((i+1)); [ $i -gt 500 ] && exit 3; sleep 0.02; done\n"
       "case \"$raw\" in *fail*) echo 'error: boom' >&2; exit 1 ;; *A.DNG) sleep 0.4 ;; esac\n"
       "echo 'progress:{\"stage\":\"decode_started\",\"status\":\"running\",\"message\":\"Decoding.\"}' >&2\n"
       "printf x > \"$out\"; printf '{}'");
  pair("A");
  pair("B_fail");
  pair("C");
  const auto out = dir.path() / "out";
  const auto result = run({"batch", shoot.string(), "--jobs", "3", "--json", "--output-dir", out.string()});
  EXPECT_EQ(result.exit_code, 1);
  // With --json, the progress and the summary go to standard error, so that standard output can be
  // parsed as a whole.
  EXPECT_THAT(result.stderr_text, HasSubstr("[1/3] A: decode_started · Decoding."));
  EXPECT_THAT(result.stderr_text, HasSubstr("[3/3] C: completed"));
  EXPECT_THAT(result.stderr_text, HasSubstr("2/3 done · 0 skipped · 1 failed · 0 canceled"));
  EXPECT_THAT(result.stderr_text, HasSubstr("B_fail: Pipeline process failed with status exit status: 1."));
  const auto answer = nlohmann::json::parse(result.stdout_text);
  std::vector<std::string> stems;
  for (const auto& r : answer["results"]) stems.push_back(r["stem"]);
  // A finishes last because of its extra sleep, yet the results keep the order of the pairs, not
  // the order in which they ended.
  EXPECT_EQ(stems, (std::vector<std::string>{"A", "B_fail", "C"}));
  EXPECT_EQ(answer["results"][1]["status"], "Error");
  EXPECT_TRUE(fs::exists(out / "A_ultraHDR.JPG"));
  EXPECT_TRUE(fs::exists(out / "C_ultraHDR.JPG"));

  // --jobs 0 says how many it chose and runs the pairs.
  fs::remove_all(started);
  fs::remove_all(out);
  // The earlier script waits for three starts, but only two pairs are selected now; it would run
  // into its time limit and fail.
  fake("printf x > \"$out\"; printf '{}'");
  const auto chosen = run({"batch", shoot.string(), "--jobs", "0", "--select", "A", "C", "--output-dir", out.string()});
  EXPECT_EQ(chosen.exit_code, 0) << chosen.stderr_text;
  // The number itself is not checked, since the program chooses it.
  EXPECT_THAT(chosen.stdout_text, HasSubstr(" at once\n"));
  EXPECT_THAT(chosen.stdout_text, HasSubstr("2/2 done"));
}

TEST_F(CliBatchTest, MoreThan150PairsNeedChunks) {
  fake("exit 7");  // never runs: every output exists and is skipped
  // One pair more than the limit of 150. Starting at 1000 gives each stem four digits, so sorting
  // by name and by number agree.
  for (int i = 0; i < 151; ++i) {
    const std::string stem = "IMG_" + std::to_string(1000 + i);
    pair(stem);
    dir.write("out/" + stem + "_ultraHDR.JPG", "GContainer");
  }
  const std::string out = (dir.path() / "out").string();
  auto result = run({"batch", shoot.string(), "--output-dir", out, "--skip-existing"});
  // The limit applies to the matched pairs, not to the work left: the run is refused although each
  // of the 151 would have been skipped.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.stderr_text,
              HasSubstr("Batch limit is 150 matched pairs. Split the folder into smaller batches, or "
                        "process selected pairs individually."));

  result = run({"batch", shoot.string(), "--output-dir", out, "--skip-existing", "--chunk"});
  EXPECT_EQ(result.exit_code, 0) << result.stdout_text;
  // 151 pairs split into runs of 150 and 1. The summary checked next adds both runs together.
  EXPECT_THAT(result.stdout_text, HasSubstr("Run 2 of 2: 1 pairs"));
  EXPECT_THAT(result.stdout_text, HasSubstr("0/151 done · 151 skipped · 0 failed · 0 canceled"));
}

TEST_F(CliBatchTest, RunsThatACancelKeptFromStartingAreInTheJson) {
  // The first pair's pipeline interrupts the program, as Ctrl-C would: the first run is cancelled and the second
  // never starts. Its pair is cancelled too, and --json says so, as the summary does.
  fake("kill -TERM $PPID; sleep 30");
  for (int i = 0; i < 151; ++i) pair("IMG_" + std::to_string(1000 + i));
  const auto result = run({"batch", shoot.string(), "--chunk", "--json"});
  EXPECT_EQ(result.exit_code, 130) << result.stderr_text;
  EXPECT_THAT(result.stderr_text, HasSubstr("0/151 done · 0 skipped · 0 failed · 151 canceled"));
  // With exceptions turned off, unreadable text gives a discarded value, which is no array, so the
  // next check fails and prints the output.
  const auto answers = nlohmann::json::parse(result.stdout_text, nullptr, false);
  ASSERT_TRUE(answers.is_array()) << result.stdout_text;
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["canceled"], 150);
  const auto& second = answers[1];
  // The run that never started still has an answer of its own with a job id, so a reader of the
  // JSON can treat it like the first.
  EXPECT_TRUE(second["jobId"].is_string());
  EXPECT_EQ(second["total"], 1);
  EXPECT_EQ(second["succeeded"], 0);
  EXPECT_EQ(second["canceled"], 1);
  ASSERT_EQ(second["results"].size(), 1u);
  // The first run takes IMG_1000 to IMG_1149, which leaves IMG_1150 for the second. Being
  // cancelled before it started, it has neither a report nor an error, and both are written as
  // null rather than left out.
  EXPECT_EQ(second["results"][0],
            nlohmann::json({{"stem", "IMG_1150"}, {"status", "Canceled"}, {"report", nullptr}, {"error", nullptr}}));
}

}  // namespace
}  // namespace glintrove::app
