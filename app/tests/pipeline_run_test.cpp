// One pipeline run against fake pipeline programs: the command line, progress relaying, every way a run
// can fail, big outputs, and the cleanup of the working files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_pipeline.h"
#include "glintrove/app/runner/run.h"
#include "glintrove/testing/child_signal.h"
#include "glintrove/testing/temp_dir.h"
#include "test_app_handle.h"

namespace glintrove::app {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

namespace fs = std::filesystem;
using glintrove::testing::TempDir;
using testing::TestAppHandle;

// A line counts as progress when "progress:" stands at its very start and the rest is one JSON
// object with string members stage, status and message. Blanks around the object and extra members
// are accepted. A missing member, a number in place of a string, or text after the object makes
// the whole line ordinary output.
TEST(ProgressLine, ParsesOnlyWellFormedLines) {
  struct Case {
    const char* line;
    bool parsed;
  };
  const std::vector<Case> cases{
      {R"(progress:{"stage":"encode_started","status":"running","message":"HDR gain-map encoding started."})", true},
      {R"(progress: {"stage":"a","status":"b","message":"c","extra":1}  )", true},
      {R"(progress:{"stage":"a","status":"b"})", false},
      {R"(progress:{"stage":"a","status":"b","message":3})", false},
      {R"(progress:{"stage":"a","status":"b","message":"c"} trailing)", false},
      {R"(progress:["stage"])", false},
      {"progress:", false},
      {"progres", false},
      {R"( progress:{"stage":"a","status":"b","message":"c"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_progress_line(c.line).has_value(), c.parsed);
  }
  // The three values differ, so that two fields exchanged by the parser would show up here.
  const auto line = parse_progress_line(R"(progress:{"stage":"s","status":"t","message":"m"})");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->stage, "s");
  EXPECT_EQ(line->status, "t");
  EXPECT_EQ(line->message, "m");
}

TEST(PipelineReport, AnyJsonIsReadAndTooDeepAReportIsRefused) {
  // The dump shows both things done to an object: the given output path is added under two names,
  // and members keep their insertion order, since sorting would put output_jpg_path before
  // result_jpg_path. An array has no members to set and comes back unchanged.
  auto report = read_pipeline_report(R"({"ok":true})", "out/a.jpg");
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->dump(), R"({"ok":true,"result_jpg_path":"out/a.jpg","output_jpg_path":"out/a.jpg"})");
  report = read_pipeline_report("[1]", "out/a.jpg");
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->dump(), "[1]");

  // Nested this deep, adding the output path would copy the value recursively and run out of stack.
  const std::size_t depth = 200000;
  // The start {"warnings": is 12 bytes long and its object is level 1. The 128th bracket therefore
  // opens level 129 and is byte 12 + 128 = 140, the position named in the expected error.
  const std::string deep = R"({"warnings":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  report = read_pipeline_report(deep, "out/a.jpg");
  ASSERT_FALSE(report.has_value());
  // Only the beginning is compared, and at most 200 characters are printed on failure, because the
  // message quotes the report and the report is 400,000 brackets long.
  EXPECT_TRUE(
      report.error().starts_with("Pipeline returned invalid JSON: parse error at byte 140: JSON nested deeper "
                                 "than 128 levels\nstdout:\n{\"warnings\":[[["))
      << report.error().substr(0, 200);
}

TEST(PipelineNumber, ShortestPlainDecimal) {
  // The texts go on the pipeline's command line, so they carry no exponent and no trailing zeros.
  // The last two values are the ones where shortest formatting would normally choose an exponent;
  // std::to_string would turn 1e-7 into 0.000000.
  const std::vector<std::pair<double, const char*>> cases{{1.0, "1"},
                                                          {0.5, "0.5"},
                                                          {-0.25, "-0.25"},
                                                          {0.1, "0.1"},
                                                          {0.0, "0"},
                                                          {1e-7, "0.0000001"},
                                                          {1e21, "1000000000000000000000"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(format_pipeline_number(value), text);
}

TEST(AppendWarning, AppendsOrReplacesTheWarningsMember) {
  // An existing array keeps its elements and gains the new one at the end.
  Json report = Json::parse(R"({"warnings":["a"]})");
  append_warning(report, "b");
  EXPECT_EQ(report["warnings"], Json::parse(R"(["a","b"])"));
  // A warnings member of another type is dropped, and a new array with just the new warning takes
  // its place.
  report = Json::parse(R"({"warnings":"odd"})");
  append_warning(report, "b");
  EXPECT_EQ(report["warnings"], Json::parse(R"(["b"])"));
  // A report that is not an object has nowhere to hold the member, so it must come back as it was
  // instead of failing.
  report = Json::array();
  append_warning(report, "b");
  EXPECT_EQ(report, Json::array());
}

// For tests that call run_process_pair themselves and so miss the job id that run_existing fills
// in.
ProcessOptions job_options() {
  ProcessOptions options;
  options.job_id = "j";
  return options;
}

// Gives each test its own folder tree, application handle, input pair and cancel flag. A test
// changes the protected members first, then calls run, and afterwards reads the answer, the events
// kept by the handle and the argument log.
class PipelineRunTest : public ::testing::Test {
 protected:
  // Must stay the first member: the initializers below call it, and members are initialized in the
  // order of their declaration.
  TempDir dir;
  TestAppHandle handle{dir.path() / "resources", dir.path() / "data"};
  fs::path program = dir.path() / "fake-pipeline";
  // The fake program writes its arguments here, one on each line, with the line --end-- closing
  // each run; last_args relies on that form.
  fs::path args_log = dir.path() / "args.log";
  // The files really exist because a run checks both inputs before it starts anything. The JPEG
  // holds no readable image size, which by itself keeps the working files off the memory folder.
  ProcessPairInput pair{"IMG_1", dir.write("shoot/IMG_1.DNG", "raw").string(),
                        dir.write("shoot/IMG_1.JPG", "jpg").string()};
  // Shared by all runs of one test and never reset, so a test that sets it cancels its later runs
  // as well.
  CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
  // When set, it may change the options of the child process just before the start; the tests use
  // it to replace the reading of the streams and the handling of lines.
  std::function<void(common::ProcessOptions&)> adjust_child;
  std::optional<fs::path> memory_folder = dir.path() / "no-memory-folder";  // working files on the data folder
  std::size_t concurrent_runs = 1;

  // Writes the fake program with this body and runs it. To run the same program again, or one the
  // test wrote itself, call run_existing instead.
  std::expected<ProcessResponse, std::string> run(const std::string& body, ProcessOptions options = {}) {
    testing::write_fake_pipeline(program, body, args_log);
    return run_existing(std::move(options));
  }
  std::expected<ProcessResponse, std::string> run_existing(ProcessOptions options = {}) {
    // The id has to be there before the paths are resolved and before the emitter below
    // dereferences it.
    if (!options.job_id) options.job_id = "job-run";
    auto paths = resolve_output_paths(handle, pair, options);
    EXPECT_TRUE(paths.has_value());
    PipelineRunSettings settings;
    settings.pipeline_program = program;
    settings.adjust_child = adjust_child;
    settings.memory_folder = memory_folder;
    settings.concurrent_runs = concurrent_runs;
    return run_process_pair(handle, pair, options, *paths, ProgressEmitter(handle, *options.job_id, pair, 1, 1), flag,
                            settings);
  }
  // The arguments of the last run.
  std::vector<std::string> last_args() const {
    std::ifstream log(args_log);
    std::vector<std::string> current;
    std::vector<std::string> last;
    for (std::string line; std::getline(log, line);) {
      if (line == "--end--") {
        // Each end marker replaces the result with the arguments gathered since the marker before
        // it, so the last complete run wins and lines after the last marker are ignored.
        last = std::move(current);
        // A moved-from vector is valid but its contents are unspecified; clearing it makes sure
        // the next run's list starts empty.
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return last;
  }
  // Looks at the parent folder of all runs, so it holds only when the last run also removed the
  // emptied parent, or when no folder was made at all. A test that leaves another job's folder
  // there cannot use it.
  bool artifacts_gone() const { return !fs::exists(dir.path() / "data" / "artifacts"); }
};

TEST_F(PipelineRunTest, CommandLineCarriesPathsAndOptionsInOrder) {
  ProcessOptions options;
  options.output_flavor = OutputFlavor::web_hdr;
  options.raw_source = RawSource::libraw;
  options.strength = -0.25;
  options.apple_gain_boost_ev = 1.0;
  options.output_dir = (dir.path() / "out").string();
  // An empty JSON object is the smallest report that counts as a success.
  ASSERT_TRUE(run("printf '{}'", options).has_value());
  auto args = last_args();
  // Index 9 is read next: it is the value after --output-dir.
  ASSERT_GE(args.size(), 10u);
  // The run's own folder: the job id, the stem and a unique ending.
  const fs::path artifacts = args[9];
  EXPECT_EQ(artifacts.parent_path(), dir.path() / "data" / "artifacts");
  EXPECT_THAT(artifacts.filename().string(), StartsWith("job-run-IMG_1-"));
  EXPECT_EQ(artifacts.filename().string().size(), std::string("job-run-IMG_1-").size() + 6);
  // The name is the stem, the suffix of the flavor and the extension as the camera JPEG spells it.
  const std::string output = (dir.path() / "out" / "IMG_1_web.JPG").string();
  // Comparing the whole list checks the order and also that nothing else is passed. The folder is
  // taken from the arguments themselves because its ending differs from run to run.
  EXPECT_EQ(args, (std::vector<std::string>{"--raw",
                                            pair.dng,
                                            "--jpg",
                                            pair.jpeg,
                                            "--stage",
                                            "full",
                                            "--json",
                                            "--progress",
                                            "--output-dir",
                                            artifacts.string(),
                                            "--output-flavor",
                                            "web-hdr",
                                            "--output-jpg",
                                            output,
                                            "--raw-source",
                                            "libraw",
                                            "--strength",
                                            "-0.25",
                                            "--apple-gain-boost-ev",
                                            "1"}));
  EXPECT_TRUE(fs::is_directory(dir.path() / "out"));  // the output folder is created for the pipeline

  // Nothing optional given: no --strength, and the raw source of this platform (LibRaw off macOS).
  ASSERT_TRUE(run_existing().has_value());
  args = last_args();
  // The 20 arguments above less the two names and two values of --strength and
  // --apple-gain-boost-ev. The positions before them do not move, so 11 is still the flavor and 15
  // the raw source.
  ASSERT_EQ(args.size(), 16u);
  EXPECT_EQ(args[11], "ultrahdr");
  EXPECT_EQ(args[15], "libraw");
}

TEST_F(PipelineRunTest, ChildRunsAtBackgroundPriority) {
  errno = 0;
  // The check below expects exactly 10, which a process that already stands at a higher nice value
  // would not show.
  if (::getpriority(PRIO_PROCESS, 0) >= 10) GTEST_SKIP() << "the tests already run at nice 10 or more";
  // Field 19 of /proc/PID/stat is the nice value. Cutting at blanks works because the program's
  // name, field 2, has none, and $$ names the script's shell even inside the command substitution,
  // so it is not cut's own priority that is read.
  const auto answer = run(R"sh(printf '{"nice":%s}' "$(cut -d' ' -f19 /proc/$$/stat)")sh");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->report["nice"], 10);
}

TEST_F(PipelineRunTest, SuccessSetsTheResolvedOutputPathAndRemovesArtifacts) {
  const auto answer = run(testing::SUCCEEDING_BODY);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // With no output folder and no flavor given, the result goes to "UltraHDR Output" beside the RAW
  // file.
  const std::string output = (dir.path() / "shoot" / "UltraHDR Output" / "IMG_1_ultraHDR.JPG").string();
  EXPECT_EQ(answer->job_id, "job-run");
  EXPECT_EQ(answer->report["result_jpg_path"], output);
  EXPECT_EQ(answer->report["output_jpg_path"], output);
  EXPECT_EQ(answer->report["stage"], "full");
  EXPECT_TRUE(artifacts_gone());
  // Only the relayed stages, never the pipeline's own "completed".
  std::vector<std::string> stages;
  for (const auto& e : handle.payloads("pipeline-progress")) stages.push_back(e["stage"]);
  EXPECT_EQ(stages, (std::vector<std::string>{"decode_started", "encode_started"}));
}

TEST_F(PipelineRunTest, ArtifactsOfOtherJobsKeepTheirFolders) {
  // A file of another job keeps the artifacts folder from being empty, so removing this run's
  // folder must leave the parent alone.
  TempDir::write_to(dir.path() / "data" / "artifacts" / "other-job" / "X" / "f", "");
  // The touched file makes the run's folder non-empty, so an attempt to remove just an empty
  // folder would fail.
  ASSERT_TRUE(run("touch \"$dir/x\"; printf '{}'").has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "artifacts" / "job-run"));
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "artifacts" / "other-job" / "X" / "f"));
}

TEST_F(PipelineRunTest, EveryRunWorksInAFreshFolderOfItsOwn) {
  // Folders that an earlier run of the same job and stem left (the old layout, and a name of the new
  // form) are neither used nor removed.
  const auto artifacts = dir.path() / "data" / "artifacts";
  TempDir::write_to(artifacts / "job-run" / "IMG_1" / "keep", "");
  TempDir::write_to(artifacts / "job-run-IMG_1-aaaaaa" / "keep", "");
  const auto dirs = dir.path() / "dirs.log";
  // The script exits with 9 when its folder already holds something, logs the folder, and leaves a
  // file in it. A second run that got the same folder, or one not cleaned, would therefore fail.
  const std::string body = "[ -z \"$(ls -A \"$dir\")\" ] || exit 9\necho \"$dir\" >> '" + dirs.string() +
                           "'\ntouch \"$dir/work\"\nprintf '{}'";
  ASSERT_TRUE(run(body).has_value());
  ASSERT_TRUE(run_existing().has_value());
  std::ifstream log(dirs);
  std::string first, second;
  std::getline(log, first);
  std::getline(log, second);
  // Same job id and same stem, yet two folders: the unique ending alone tells the runs apart.
  EXPECT_NE(first, second);
  for (const auto& used : {first, second}) {
    EXPECT_EQ(fs::path(used).parent_path(), artifacts);
    EXPECT_FALSE(fs::exists(used));
  }
  EXPECT_TRUE(fs::exists(artifacts / "job-run" / "IMG_1" / "keep"));
  EXPECT_TRUE(fs::exists(artifacts / "job-run-IMG_1-aaaaaa" / "keep"));
}

// Whether /dev/shm is a memory file system (the tests below make their folders there).
bool memory_file_system_at_dev_shm() {
  struct statfs info {};
  // The type is looked at only after statfs succeeded; a missing /dev/shm gives false.
  return ::statfs("/dev/shm", &info) == 0 && info.f_type == TMPFS_MAGIC;
}

// The JPEG's frame header: 4000 x 3000 pixels (the rest of the file is never read for the size).
constexpr unsigned char FRAME_HEADER_12MP[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x0B, 0xB8, 0x0F, 0xA0};

TEST(MemoryBackedArtifacts, OnlyAPrivateMemoryFolderWithRoomForEveryRun) {
  if (!memory_file_system_at_dev_shm()) GTEST_SKIP() << "no memory file system at /dev/shm";
  const TempDir memory_dir("/dev/shm");
  const TempDir* memory = &memory_dir;
  const fs::path private_folder = memory->path() / "private";
  const fs::path shared_folder = memory->path() / "shared";
  // The modes are set with chmod afterwards because create_directory leaves them to the umask. The
  // shared folder differs from the private one only in the rights of its group, so nothing else
  // can explain why it is refused.
  fs::create_directory(private_folder);
  fs::create_directory(shared_folder);
  ::chmod(private_folder.c_str(), 0700);
  ::chmod(shared_folder.c_str(), 0770);
  const TempDir disk;
  struct statfs disk_info {};
  // The temporary folder may itself be a memory file system. The case "a disk" then passes an
  // empty path, which is refused too, instead of a folder that could rightly be accepted.
  ASSERT_EQ(::statfs(disk.path().c_str(), &disk_info), 0);
  const std::uint64_t mp24 = 24'000'000;
  const struct {
    std::string name;
    fs::path folder;
    std::uint64_t pixels;
    std::size_t runs;
    bool used;
  } cases[] = {
      {"private memory folder", private_folder, mp24, 1, true},
      {"two runs at once", private_folder, mp24, 2, true},
      {"no room for so many runs", private_folder, mp24, 1'000'000, false},
      {"others may write to it", shared_folder, mp24, 1, false},
      {"missing", memory->path() / "absent", mp24, 1, false},
      {"relative", "shm", mp24, 1, false},
      {"unset", fs::path(), mp24, 1, false},
      {"a disk", disk_info.f_type == TMPFS_MAGIC ? fs::path() : disk.path(), mp24, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = memory_backed_artifacts_root(c.folder, c.pixels, c.runs);
    if (c.used) {
      // The answer is a subfolder with a fixed name, not the given folder itself.
      EXPECT_EQ(root, c.folder / "glintrove-artifacts");
    } else {
      EXPECT_EQ(root, std::nullopt);
    }
  }
}

// Pipelines run side by side share the processors: each is told its share of threads; a single run and a
// cap the user set are left alone.
TEST_F(PipelineRunTest, PipelinesRunSideBySideShareTheProcessors) {
  // A value already in the environment of the tests reaches the children unchanged, so it decides
  // what both runs should see.
  const char* inherited = std::getenv(common::THREAD_COUNT_VARIABLE);
  // With 8 usable processors each of two runs gets 4; with a single one the division gives 0 and
  // the lower bound raises it to 1.
  const std::string shared = std::to_string(std::max<std::size_t>(1, common::usable_processors() / 2));
  const fs::path seen = dir.path() / "threads.txt";
  for (const std::size_t runs : {1, 2}) {
    SCOPED_TRACE(runs);
    concurrent_runs = runs;
    // The variable is written out before the succeeding body runs, and the file is overwritten by
    // each run, so what is read below belongs to the present turn of the loop.
    const auto answer = run("printf '%s' \"$OMP_NUM_THREADS\" > '" + seen.string() + "'\n" + testing::SUCCEEDING_BODY);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    std::ifstream in(seen);
    const std::string value((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(value, inherited != nullptr ? std::string(inherited) : runs == 1 ? "" : shared);
  }
  EXPECT_EQ(pipeline_thread_share(1), std::nullopt);
}

TEST_F(PipelineRunTest, WorkingFilesGoToTheMemoryFolderAndAreRemoved) {
  if (!memory_file_system_at_dev_shm()) GTEST_SKIP() << "no memory file system at /dev/shm";
  const TempDir memory_dir("/dev/shm");
  const TempDir* memory = &memory_dir;
  ::chmod(memory->path().c_str(), 0700);
  memory_folder = memory->path();
  // The choice of the memory folder depends on the pixel count, so the JPEG needs a header from
  // which the size can be read.
  std::ofstream(pair.jpeg, std::ios::binary)
      .write(reinterpret_cast<const char*>(FRAME_HEADER_12MP), sizeof FRAME_HEADER_12MP);
  const auto answer = run(testing::SUCCEEDING_BODY);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The value after --output-dir, as in the command line test.
  const fs::path used = last_args()[9];
  EXPECT_EQ(used.parent_path(), memory->path() / "glintrove-artifacts");
  EXPECT_FALSE(fs::exists(used));
  EXPECT_TRUE(artifacts_gone());  // nothing on the data folder either

  // A JPEG whose size cannot be read: the data folder, as before.
  std::ofstream(pair.jpeg, std::ios::binary) << "not a jpeg";
  ASSERT_TRUE(run_existing().has_value());
  EXPECT_EQ(fs::path(last_args()[9]).parent_path(), dir.path() / "data" / "artifacts");
}

TEST_F(PipelineRunTest, UndecodableStderrDoesNotFailAGoodRun) {
  // The octal bytes 377 and 376 are FF and FE, which never occur in UTF-8. The progress line after
  // them must still be recognized and relayed.
  const auto answer =
      run("printf 'noise \\377\\376\\n' >&2\n"
          "echo 'progress:{\"stage\":\"decode_started\",\"status\":\"running\",\"message\":\"Decoding.\"}' >&2\n"
          "printf '{\"warnings\":[]}'");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto events = handle.payloads("pipeline-progress");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["stage"], "decode_started");
  EXPECT_TRUE(artifacts_gone());
}

TEST_F(PipelineRunTest, FailedWaitIsAFailureNotASuccess) {
  // While SIGCHLD is ignored, the kernel reaps children by itself and waiting for one ends with
  // ECHILD. The child's report is valid here, but without an exit status the run must not count as
  // good.
  const glintrove::testing::ChildSignalIgnored ignored;
  const auto answer = run("printf '{}'");
  ASSERT_FALSE(answer.has_value()) << answer->report.dump();
  EXPECT_EQ(answer.error(), std::string("Could not wait for pipeline process: ") + std::strerror(ECHILD));
  EXPECT_TRUE(artifacts_gone());
}

TEST_F(PipelineRunTest, ReadFailuresAreReportedAsSuch) {
  struct Case {
    int stream;
    std::string error;
  };
  const std::vector<Case> cases{
      {STDOUT_FILENO, std::string("Could not read pipeline stdout: ") + std::strerror(EIO)},
      {STDERR_FILENO, std::string("Could not read pipeline stderr: ") + std::strerror(EIO)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Half of a valid report arrives, then the stream fails.
    adjust_child = [stream = c.stream](common::ProcessOptions& options) {
      // The first read of the chosen stream passes and the second fails. The counter moves only
      // for that stream, because the comparison before it stops the evaluation for the other one.
      options.read_stream = [stream, reads = 0](int which, int fd, char* buffer,
                                                std::size_t) mutable -> std::ptrdiff_t {
        if (which == stream && reads++ > 0) {
          errno = EIO;
          return -1;
        }
        // At most four bytes at a time: the 7-byte report needs two reads, so the failure strikes
        // after {"a" and before the rest.
        return ::read(fd, buffer, 4);
      };
    };
    const auto answer = run("echo 'first line' >&2\nprintf '{\"a\":1}'");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_TRUE(artifacts_gone());
  }
}

TEST_F(PipelineRunTest, FailingLineHandlingEndsTheRunWithItsText) {
  // The replacement throws on the first stderr line. The caller gets a fixed error text without
  // the exception's own words, and the working folder is still removed.
  adjust_child = [](common::ProcessOptions& options) {
    options.on_stderr_line = [](const std::string&) { throw std::runtime_error("line handling failed"); };
  };
  const auto answer = run("echo 'a line' >&2\nprintf '{}'");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Pipeline helper thread panicked.");
  EXPECT_TRUE(artifacts_gone());
}

TEST_F(PipelineRunTest, FailuresCarryTheirTexts) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // In the first case the well-formed progress lines, the one for "failed" included, and the empty
  // line are missing from the quoted stderr, while the malformed progress line stays and the
  // carriage return goes. In the last case the byte FF becomes EF BF BD, the replacement
  // character; the literal is split there so that "bad" is not read as more hex digits.
  const std::vector<Case> cases{
      {"exit status",
       "echo 'partial'\necho 'progress:{\"stage\":\"decode_started\",\"status\":\"running\",\"message\":\"m\"}' >&2\n"
       "echo 'progress:not json' >&2\necho '' >&2\necho "
       "'progress:{\"stage\":\"failed\",\"status\":\"failed\",\"message\":\"x\"}' >&2\n"
       "printf 'error: RAW decode failed\\r\\n' >&2\nexit 1",
       "Pipeline process failed with status exit status: 1.\nstdout:\npartial\n\nstderr:\nprogress:not json\nerror: "
       "RAW "
       "decode failed\n"},
      {"crash", "echo 'dying' >&2\nkill -SEGV $$",
       "Pipeline process failed with status signal: 11 (SIGSEGV).\nstdout:\n\nstderr:\ndying\n"},
      {"report not JSON", "echo 'Starting'\nprintf '{}'", "\nstdout:\nStarting\n{}"},
      {"empty report", "exit 0", ""},
      {"stderr not UTF-8: kept, bytes replaced", "printf 'ok\\n\\377bad\\n' >&2\nexit 2",
       "Pipeline process failed with status exit status: 2.\nstdout:\n\nstderr:\nok\n\xEF\xBF\xBD"
       "bad\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each body first leaves a file in its folder, so cleanup after a failure has something to
    // remove.
    const auto answer = run("touch \"$dir/work\"\n" + c.body);
    ASSERT_FALSE(answer.has_value());
    // An expected text that is empty or begins with a line break marks the JSON errors. For the
    // empty report the check of the ending always holds, so there only the fixed start counts.
    if (c.error.empty() || c.error.starts_with("\n")) {
      // The reader's own description sits between the fixed start and the output.
      EXPECT_THAT(answer.error(), StartsWith("Pipeline returned invalid JSON: "));
      EXPECT_THAT(answer.error(), EndsWith(c.error));
    } else {
      EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_TRUE(artifacts_gone());
  }
}

TEST_F(PipelineRunTest, InputsAndProgramAreCheckedFirst) {
  ProcessPairInput missing = pair;
  missing.dng = (dir.path() / "nope.DNG").string();
  // Resolving the paths does not need the RAW file to exist; it is the run that notices its
  // absence.
  auto paths = resolve_output_paths(handle, missing, job_options());
  ASSERT_TRUE(paths);
  PipelineRunSettings settings;
  // Nothing has been written at this path yet, so the two errors below also show that the inputs
  // are checked before the program is started.
  settings.pipeline_program = program;
  auto answer = run_process_pair(handle, missing, job_options(), *paths, std::nullopt, flag, settings);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "RAW file not found: " + missing.dng);

  missing = pair;
  missing.jpeg = dir.path().string();  // a folder, not a file
  answer = run_process_pair(handle, missing, job_options(), *paths, std::nullopt, flag, settings);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "JPEG file not found: " + missing.jpeg);

  // A program that cannot be started.
  TempDir::write_to(program, "not a program");
  // Here the inputs are good again and the failure comes from starting the program; the text after
  // the colon is the reason, which is not compared.
  answer = run_existing();
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), StartsWith("Could not launch bundled pipeline at " + program.string() + ": "));
  EXPECT_TRUE(artifacts_gone());

  // Nothing packaged and no development fallback.
  auto resolved_paths = resolve_output_paths(handle, pair, job_options());
  // With no program set and the fallback off, the resources folder of the handle is the only place
  // left to look, and it is empty.
  PipelineRunSettings nothing_packaged;
  nothing_packaged.development_fallback = false;
  answer = run_process_pair(handle, pair, job_options(), *resolved_paths, std::nullopt, flag, nothing_packaged);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "Could not locate the bundled pipeline (glintrove-hdr-pipeline) in the packaged resources.");
  EXPECT_TRUE(artifacts_gone());
}

TEST_F(PipelineRunTest, OutputBeyondThePipeBufferOnBothStreams) {
  // 300 KB of ordinary stderr lines interleaved with progress lines, and a 1 MiB report: both far beyond
  // a pipe's 64 KiB.
  const auto answer = run(R"(
i=0
while [ $i -lt 300 ]; do
  echo 'progress:{"stage":"tick","status":"running","message":"t"}' >&2
  printf '%01000d\n' 0 >&2
  i=$((i+1))
done
printf '{"blob":"'
head -c 1048576 /dev/zero | tr '\0' 'x'
printf '"}'
)");
  ASSERT_TRUE(answer.has_value()) << answer.error().substr(0, 300);
  EXPECT_EQ(answer->report["blob"].get<std::string>().size(), 1048576u);
  // One event for each turn of the loop: none is lost among the 1000-digit lines between them.
  EXPECT_EQ(handle.payloads("pipeline-progress").size(), 300u);
}

TEST_F(PipelineRunTest, FlagSetBeforeTheRunCancelsIt) {
  // If the flag were overlooked, the run would last 30 seconds and then fail with the invalid JSON
  // error, as sleep prints no report.
  flag->store(true);
  const auto answer = run("sleep 30");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Processing canceled by user.");
  EXPECT_TRUE(artifacts_gone());
}

}  // namespace
}  // namespace glintrove::app
