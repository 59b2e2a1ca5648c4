// process_pair, process_batch and cancel_job through the command table, with fake pipeline programs
// placed where the resolution finds a plain program among the resources.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_pipeline.h"
#include "glintrove/app/commands/process.h"
#include "glintrove/app/commands/scan.h"
#include "glintrove/app/lib/command_table.h"
#include "glintrove/testing/temp_dir.h"
#include "test_app_handle.h"

namespace glintrove::app {
namespace {

namespace fs = std::filesystem;
using glintrove::testing::TempDir;
using testing::TestAppHandle;

// A handle that lets a test act on an event the moment it is emitted (from whichever thread emits it).
class HookedHandle : public TestAppHandle {
 public:
  using TestAppHandle::TestAppHandle;
  // Called for events of whatever name, and from several threads when a batch runs several jobs; a
  // hook that keeps state has to allow for that.
  std::function<void(const Json&)> on_progress;
  // The event is recorded before the hook sees it, so whatever a hook causes, such as a cancel,
  // comes after that event in event_trace.
  void emit(const std::string& name, const nlohmann::ordered_json& payload) override {
    TestAppHandle::emit(name, payload);
    if (on_progress) on_progress(payload);
  }
};

// Drives the commands by name and JSON arguments as a caller of the table would, with real child
// processes. A test writes a program with fake, makes pairs, dispatches, and compares the answer
// with the recorded events and the number of runs.
class ProcessCommandsTest : public ::testing::Test {
 protected:
  TempDir dir;
  HookedHandle handle{dir.path() / "resources", dir.path() / "data"};
  // The place where the commands find the program by themselves; no test here sets its path in the
  // settings.
  fs::path pipeline = dir.path() / "resources" / "binaries" / "glintrove-hdr-pipeline";
  // The fake program appends to this log; runs() counts its end markers.
  fs::path args_log = dir.path() / "args.log";

  // Builds a separate table with its own settings. The running jobs are not kept in it: cancel_job
  // reaches a job started through any of these tables.
  CommandTable table_with_pause(std::chrono::milliseconds pause,
                                std::function<void(common::ProcessOptions&)> adjust_child = nullptr,
                                std::size_t jobs = 1) {
    CommandTable built;
    ProcessCommandSettings settings;
    settings.pause_between_pairs = pause;
    settings.jobs = jobs;
    // Without the fallback only the fake among the resources can be started, whatever else is
    // installed on the machine.
    settings.run.development_fallback = false;
    settings.run.adjust_child = std::move(adjust_child);
    register_process_commands(built, settings);
    return built;
  }
  // The table most tests use: one pair at a time and no pause, so batches run as fast as their
  // scripts.
  CommandTable table = table_with_pause(std::chrono::milliseconds(0));
  // Up to `jobs` pairs at once, with a pause long enough that a batch waiting for it would be caught.
  CommandTable table_with_jobs(std::size_t jobs) { return table_with_pause(std::chrono::seconds(30), nullptr, jobs); }

  // May be called again within a test to put another program in place; the next run uses it.
  void fake(const std::string& body) { testing::write_fake_pipeline(pipeline, body, args_log); }

  // Creates both files, since the commands refuse missing inputs, and returns the pair with the
  // member names that process_batch takes. For process_pair the tests copy the paths to dngPath
  // and jpegPath.
  Json make_pair(const std::string& stem) {
    const auto dng = dir.write("shoot/" + stem + ".DNG", "raw");
    const auto jpeg = dir.write("shoot/" + stem + ".JPG", "jpeg");
    return Json{{"stem", stem}, {"dng", dng.string()}, {"jpeg", jpeg.string()}};
  }

  // "stem:stage" for every progress event, in order.
  std::vector<std::string> event_trace() const {
    std::vector<std::string> trace;
    for (const auto& e : handle.payloads("pipeline-progress")) {
      trace.push_back(e["stem"].get<std::string>() + ":" + e["stage"].get<std::string>());
    }
    return trace;
  }

  // How many times the fake pipeline was started.
  int runs() const {
    std::ifstream log(args_log);
    int count = 0;
    // The marker closes the argument list and not the run, so runs that were killed count too, as
    // the cancel tests need. When no run ever made the log, the loop ends at once and the answer
    // is 0.
    for (std::string line; std::getline(log, line);) count += line == "--end--" ? 1 : 0;
    return count;
  }

  // True only when the common parent of all working folders is gone, so one folder left over from
  // any pair of a batch is enough to fail it.
  bool artifacts_gone() const { return !fs::exists(dir.path() / "data" / "artifacts"); }
};

// Fails unless `body` runs only for pairs whose RAW path contains `fail`: "error: boom" and status 1.
constexpr const char* FAIL_ON_MARKED_BODY = R"(
case "$raw" in *fail*)
  echo 'progress:{"stage":"failed","status":"failed","message":"boom"}' >&2
  echo 'error: boom' >&2
  exit 1 ;;
esac
)";

TEST_F(ProcessCommandsTest, SinglePairEmitsQueuedRelayedAndCompletedAndCleansUp) {
  fake(testing::SUCCEEDING_BODY);
  const Json pair = make_pair("IMG_0001");
  // The answer has the members jobId and report. This command takes no stem: the stem in the
  // events below comes from the file name.
  const auto answer = table.dispatch(handle, "process_pair",
                                     {{"dngPath", pair["dng"]},
                                      {"jpegPath", pair["jpeg"]},
                                      {"options", {{"jobId", "job-a"}, {"outputMode", "AlongsideOriginals"}}}});
  ASSERT_TRUE(answer.has_value()) << answer.error();

  const std::string output = (dir.path() / "shoot" / "IMG_0001_ultraHDR.JPG").string();
  EXPECT_EQ((*answer)["jobId"], "job-a");
  EXPECT_EQ((*answer)["report"]["result_jpg_path"], output);
  EXPECT_EQ((*answer)["report"]["output_jpg_path"], output);
  EXPECT_TRUE(fs::exists(output));

  const auto events = handle.payloads("pipeline-progress");
  // An ASSERT, because events 0 to 3 are read by index below. The queued and completed events come
  // from the command itself; the two between them are relayed from the child's stderr.
  ASSERT_EQ(event_trace(), (std::vector<std::string>{"IMG_0001:queued", "IMG_0001:decode_started",
                                                     "IMG_0001:encode_started", "IMG_0001:completed"}));
  for (const auto& e : events) {
    EXPECT_EQ(e["jobId"], "job-a");
    EXPECT_EQ(e["index"], 1);
    EXPECT_EQ(e["total"], 1);
    EXPECT_EQ(e["dngPath"], pair["dng"]);
    EXPECT_EQ(e["jpegPath"], pair["jpeg"]);
  }
  EXPECT_EQ(events[0]["status"], "Pending");
  EXPECT_EQ(events[0]["message"], "Queued for processing.");
  // The members without a value are present as null and not left out, so a receiver can read them
  // in every state.
  EXPECT_TRUE(events[0]["report"].is_null());
  EXPECT_TRUE(events[0]["resultJpgPath"].is_null());
  EXPECT_TRUE(events[0]["error"].is_null());
  EXPECT_EQ(events[2]["status"], "Processing");
  EXPECT_EQ(events[2]["message"], "HDR gain-map encoding started.");
  EXPECT_EQ(events[3]["status"], "Done");
  EXPECT_EQ(events[3]["message"], "HDR JPEG written.");
  EXPECT_EQ(events[3]["resultJpgPath"], output);
  // The final event carries the same report as the answer, output paths included.
  EXPECT_EQ(events[3]["report"], (*answer)["report"]);

  EXPECT_TRUE(artifacts_gone());
  EXPECT_FALSE(cancel_job("job-a"));  // cleared when the command ended
}

TEST_F(ProcessCommandsTest, ReportWarningsDecideStatusAndOnlyStringsAreRelayed) {
  struct Case {
    const char* warnings;
    const char* event_status;
    std::vector<std::string> event_warnings;
    const char* batch_status;
  };
  // The status depends on whether the array has elements, the relayed list on which of them are
  // strings. So [42] gives a warning with an empty list, and a value that is not an array is
  // treated as no warnings.
  const std::vector<Case> cases{
      {R"(["a","b"])", "Warning", {"a", "b"}, "Warning"},
      {R"([42,"only"])", "Warning", {"only"}, "Warning"},
      {R"([42])", "Warning", {}, "Warning"},  // any element makes a warning; the event lists only strings
      {R"("not an array")", "Done", {}, "Done"},
  };
  const Json pair = make_pair("W");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warnings);
    // Drops the events of the case before; back() below must belong to this batch.
    handle.clear_events();
    fake(std::string("printf '{\"warnings\":") + c.warnings + "}'");
    const auto answer = table.dispatch(handle, "process_batch", {{"pairs", Json::array({pair})}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["results"][0]["status"], c.batch_status);
    // A pair with warnings still counts as succeeded; there is no separate count for it.
    EXPECT_EQ((*answer)["succeeded"], 1);
    const auto last = handle.payloads("pipeline-progress").back();
    EXPECT_EQ(last["status"], c.event_status);
    EXPECT_EQ(last["warnings"], Json(c.event_warnings));
    EXPECT_EQ(last["message"],
              std::string(c.event_status) == "Done" ? "HDR JPEG written." : "Completed with warnings.");
  }
}

TEST_F(ProcessCommandsTest, BatchWithFailingMiddlePairCountsAndGoesOn) {
  // The failing part comes first and exits, so the succeeding body runs only for pairs without the
  // mark in their RAW path.
  fake(std::string(FAIL_ON_MARKED_BODY) + testing::SUCCEEDING_BODY);
  const Json pairs = Json::array({make_pair("A"), make_pair("B_fail"), make_pair("C")});
  const auto answer = table.dispatch(handle, "process_batch", {{"pairs", pairs}, {"options", {{"jobId", "batch-1"}}}});
  ASSERT_TRUE(answer.has_value()) << answer.error();

  EXPECT_EQ((*answer)["jobId"], "batch-1");
  EXPECT_EQ((*answer)["total"], 3);
  EXPECT_EQ((*answer)["succeeded"], 2);
  EXPECT_EQ((*answer)["failed"], 1);
  EXPECT_EQ((*answer)["skipped"], 0);
  EXPECT_EQ((*answer)["canceled"], 0);
  // Results stand in the order of the pairs, so index 1 is the failing one.
  const auto& failed = (*answer)["results"][1];
  EXPECT_EQ(failed["stem"], "B_fail");
  EXPECT_EQ(failed["status"], "Error");
  EXPECT_TRUE(failed["report"].is_null());
  // The pipeline's "failed" progress line is dropped; its "error:" line is kept.
  EXPECT_EQ(failed["error"], "Pipeline process failed with status exit status: 1.\nstdout:\n\nstderr:\nerror: boom\n");
  EXPECT_EQ((*answer)["results"][0]["status"], "Done");
  EXPECT_EQ((*answer)["results"][2]["status"], "Done");

  const auto trace = event_trace();
  // "failed" appears once for the middle pair. It is the command's own event; had the script's
  // progress line been relayed as well, there would be two.
  EXPECT_EQ(trace, (std::vector<std::string>{"A:queued", "A:decode_started", "A:encode_started", "A:completed",
                                             "B_fail:queued", "B_fail:failed", "C:queued", "C:decode_started",
                                             "C:encode_started", "C:completed"}));
  const auto events = handle.payloads("pipeline-progress");
  // The first pair gives events 0 to 3 and the second's queued event is 4, so 5 is its failure and
  // 6 the start of the third pair.
  EXPECT_EQ(events[5]["status"], "Error");
  EXPECT_EQ(events[5]["message"], "Pipeline failed.");
  EXPECT_EQ(events[5]["error"], failed["error"]);
  EXPECT_EQ(events[6]["index"], 3);
  EXPECT_EQ(events[6]["total"], 3);
  EXPECT_TRUE(artifacts_gone());
}

TEST_F(ProcessCommandsTest, PauseFollowsEveryRunButTheLast) {
  // Each run logs when it starts; the gap between two runs is at least the pause.
  const auto starts = dir.path() / "starts.log";
  // The time in nanoseconds is logged before the part that may exit, so the failing run leaves its
  // start time too.
  fake("date +%s%N >> '" + starts.string() + "'\n" + FAIL_ON_MARKED_BODY + "printf '{}'");
  auto paused = table_with_pause(std::chrono::milliseconds(300));
  const Json pairs = Json::array({make_pair("A"), make_pair("B_fail"), make_pair("C")});
  const auto answer = paused.dispatch(handle, "process_batch", {{"pairs", pairs}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  std::ifstream log(starts);
  std::vector<long long> ns;
  for (long long t; log >> t;) ns.push_back(t);
  // Three starts are needed before the differences can be taken.
  ASSERT_EQ(ns.size(), 3u);
  // Only lower bounds are checked: a slow machine can lengthen the gaps but never make them
  // shorter than the pause.
  EXPECT_GE(ns[1] - ns[0], 300'000'000LL);  // after a success
  EXPECT_GE(ns[2] - ns[1], 300'000'000LL);  // after a failure
}

TEST_F(ProcessCommandsTest, CancelDuringFirstRunCancelsItAndEveryWaitingPair) {
  // The script writes its own process id and that of its sleeping child before it prints the
  // progress line. The cancel is triggered by that line, so both ids are in the file by then.
  const auto pids = dir.path() / "pids";
  // Ignores SIGTERM, as does its child: only a kill stops them.
  fake("trap '' TERM\necho $$ > '" + pids.string() + "'\nsleep 30 &\necho $! >> '" + pids.string() +
       "'\necho 'progress:{\"stage\":\"decode_started\",\"status\":\"running\",\"message\":\"Decoding.\"}' >&2\nwait");
  handle.on_progress = [](const Json& e) {
    if (e["stage"] == "decode_started") {
      // The answer is true because the id is registered for as long as the batch runs.
      EXPECT_TRUE(cancel_job("batch-c"));
    }
  };
  const Json pairs = Json::array({make_pair("A"), make_pair("B"), make_pair("C")});
  const auto started = std::chrono::steady_clock::now();
  const auto answer = table.dispatch(handle, "process_batch", {{"pairs", pairs}, {"options", {{"jobId", "batch-c"}}}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The limit lies well below the 30 seconds that the script would wait for its child, so only a
  // real kill can meet it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));  // not the child's 30 s

  EXPECT_EQ((*answer)["canceled"], 3);
  EXPECT_EQ((*answer)["succeeded"], 0);
  for (const auto& r : (*answer)["results"]) EXPECT_EQ(r["status"], "Canceled");
  // The waiting pairs get just a canceled event. They never counted as queued, because that event
  // is sent when a pair's turn comes.
  EXPECT_EQ(event_trace(),
            (std::vector<std::string>{"A:queued", "A:decode_started", "A:canceled", "B:canceled", "C:canceled"}));
  const auto events = handle.payloads("pipeline-progress");
  EXPECT_EQ(events[2]["status"], "Canceled");
  EXPECT_EQ(events[2]["message"], "Processing canceled.");
  EXPECT_EQ(events[3]["index"], 2);
  EXPECT_EQ(events[4]["index"], 3);
  EXPECT_EQ(events[4]["total"], 3);
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(artifacts_gone());

  // Killing the script alone would leave its sleeping child behind, so both ids are followed until
  // the processes are gone.
  std::ifstream pid_file(pids);
  int pid = 0;
  int count = 0;
  while (pid_file >> pid) {
    ++count;
    EXPECT_TRUE(testing::wait_process_gone(pid)) << "process " << pid << " outlived its run";
  }
  // Guards the loop above, which would pass without checking anything if the file were empty.
  EXPECT_EQ(count, 2);
  // The id is free again once the command has answered.
  EXPECT_FALSE(cancel_job("batch-c"));
}

TEST_F(ProcessCommandsTest, CancelAfterFirstPairCancelsTheRestWithoutQueuedEvents) {
  // With the real 900 ms pause (the cancel lands in it) and without a pause (it lands between runs).
  for (const auto pause : {std::chrono::milliseconds(900), std::chrono::milliseconds(0)}) {
    SCOPED_TRACE(pause.count());
    handle.clear_events();
    fake("printf '{}'");
    // The first pair's completed event sets off the cancel. It is sent before the pause begins,
    // and the other pairs never complete, so the hook acts once in each turn.
    handle.on_progress = [](const Json& e) {
      if (e["stage"] == "completed") {
        EXPECT_TRUE(cancel_job("batch-p"));
      }
    };
    auto paused = table_with_pause(pause);
    const Json pairs = Json::array({make_pair("A"), make_pair("B"), make_pair("C")});
    const auto answer =
        paused.dispatch(handle, "process_batch", {{"pairs", pairs}, {"options", {{"jobId", "batch-p"}}}});
    handle.on_progress = nullptr;
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The pair that was finished before the cancel keeps its result and stays in the succeeded
    // count.
    EXPECT_EQ((*answer)["succeeded"], 1);
    EXPECT_EQ((*answer)["canceled"], 2);
    EXPECT_EQ((*answer)["results"][0]["status"], "Done");
    EXPECT_EQ((*answer)["results"][1]["status"], "Canceled");
    EXPECT_EQ((*answer)["results"][2]["status"], "Canceled");
    // No queued event for B or C: the cancel is noticed before the next pair is announced, with or
    // without a pause.
    EXPECT_EQ(event_trace(), (std::vector<std::string>{"A:queued", "A:completed", "B:canceled", "C:canceled"}));
  }
}

TEST_F(ProcessCommandsTest, ProcessPairCanceledFailsWithTheCancelText) {
  // The file left in the working folder stands for half-done work that a cancel has to remove.
  fake(
      "echo 'progress:{\"stage\":\"decode_started\",\"status\":\"running\",\"message\":\"Decoding.\"}' >&2\n"
      "touch \"$dir/partial\"\nsleep 30");
  handle.on_progress = [](const Json& e) {
    if (e["stage"] == "decode_started") cancel_job("pair-c");
  };
  const Json pair = make_pair("P");
  const auto answer =
      table.dispatch(handle, "process_pair",
                     {{"dngPath", pair["dng"]}, {"jpegPath", pair["jpeg"]}, {"options", {{"jobId", "pair-c"}}}});
  // Here a cancel is an error of the command, unlike in process_batch, which answers normally and
  // marks the pairs as canceled.
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Processing canceled by user.");
  EXPECT_EQ(event_trace(), (std::vector<std::string>{"P:queued", "P:decode_started", "P:canceled"}));
  EXPECT_TRUE(artifacts_gone());
}

TEST_F(ProcessCommandsTest, CancelAsTheChildEndsStillCancelsTheRun) {
  // The cancel arrives with the child's last line; the child then exits successfully at once.
  fake("echo 'progress:{\"stage\":\"last_words\",\"status\":\"running\",\"message\":\"Bye.\"}' >&2\nprintf '{}'");
  // The hook runs while the child's stderr is being handled, when the child may already have ended
  // with status 0 and a valid report. The cancel must win in either case, so the flag has to be
  // looked at after the child's end too.
  handle.on_progress = [](const Json& e) {
    if (e["stage"] == "last_words") cancel_job("late");
  };
  const Json pair = make_pair("L");
  const auto answer = table.dispatch(
      handle, "process_pair", {{"dngPath", pair["dng"]}, {"jpegPath", pair["jpeg"]}, {"options", {{"jobId", "late"}}}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Processing canceled by user.");
  // Just the last event is compared: the point is that the run does not end with completed.
  EXPECT_EQ(event_trace().back(), "L:canceled");
}

TEST_F(ProcessCommandsTest, CancelJobAnswersFalseForUnknownIds) {
  const auto answer = table.dispatch(handle, "cancel_job", {{"jobId", "nobody"}});
  ASSERT_TRUE(answer.has_value());
  // An unknown id is a normal answer with the value false, not an error of the command.
  EXPECT_EQ(*answer, false);
}

TEST_F(ProcessCommandsTest, SkipExistingSkipsOnlyMatchingOutputs) {
  fake("printf '{}'");
  const Json pair = make_pair("S");
  const auto output = dir.path() / "out" / "S_ultraHDR.JPG";
  // The file has the very name the pair's output would get, and its text contains what marks the
  // default flavor. Both are needed for a skip.
  TempDir::write_to(output, "xx http://ns.google.com/photos/1.0/container/ xx");
  const Json options{{"outputDir", (dir.path() / "out").string()}, {"skipExisting", true}};

  auto answer = table.dispatch(handle, "process_batch", {{"pairs", Json::array({pair})}, {"options", options}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // A skipped pair has its own count and the status Info; it is not part of succeeded.
  EXPECT_EQ((*answer)["skipped"], 1);
  EXPECT_EQ((*answer)["results"][0]["status"], "Info");
  // The skip is decided without starting the program.
  EXPECT_EQ(runs(), 0);
  const auto skipped = handle.payloads("pipeline-progress").back();
  EXPECT_EQ(skipped["stage"], "skipped_existing");
  EXPECT_EQ(skipped["status"], "Info");
  EXPECT_EQ(skipped["message"], "Skipped because the existing output already matches the selected HDR flavor.");
  // The event names the output found on disk, so a receiver can show it as if it had just been
  // made.
  EXPECT_EQ(skipped["resultJpgPath"], output.string());

  // Another flavor, or skipping off: the pair runs.
  Json web = options;
  // The flavor changes both the expected file name, now S_web.JPG, and the text that is looked for
  // in it. "GContainer" is enough for the default flavor but not for this one.
  web["outputFlavor"] = "webHdr";
  TempDir::write_to(dir.path() / "out" / "S_web.JPG", "xx GContainer xx");  // no web marker
  answer = table.dispatch(handle, "process_batch", {{"pairs", Json::array({pair})}, {"options", web}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["succeeded"], 1);
  Json no_skip = options;
  no_skip["skipExisting"] = false;
  answer = table.dispatch(handle, "process_batch", {{"pairs", Json::array({pair})}, {"options", no_skip}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["succeeded"], 1);
  // One run for the other flavor and one with skipping off; the skipped batch before them added
  // none.
  EXPECT_EQ(runs(), 2);
}

TEST_F(ProcessCommandsTest, StemsAndJobIdsNeverReachOutsideTheRunsOwnFolder) {
  // Each run logs the folder it was given and works in it.
  const auto dirs = dir.path() / "dirs.log";
  fake("echo \"$dir\" >> '" + dirs.string() + "'\ntouch \"$dir/work\"\nprintf '%s' \"$raw\" > \"$out\"\nprintf '{}'");
  // Sentinels beside the runs' folders, above them, and where the stems and the job id point.
  const auto data = dir.path() / "data";
  // Each place is one that a name used unchecked would reach. From data/artifacts, the job id
  // ../../x leads to the folder x beside data, the stem .. leads one level up, and the absolute
  // stem used below leads straight to victim.
  const std::vector<fs::path> sentinels{data / "artifacts" / "other-job" / "IMG" / "keep", data / "keep",
                                        dir.path() / "keep", dir.path() / "victim" / "keep", dir.path() / "x" / "keep"};
  for (const auto& sentinel : sentinels) TempDir::write_to(sentinel, "keep");
  // The issue's folder: ...dng and ...jpg scan to a pair with the stem "..".
  dir.write("dots/...dng", "raw");
  dir.write("dots/...jpg", "jpeg");
  // The last dot starts the extension, so ...dng has the stem "..". Such a pair can thus come from
  // an ordinary scan.
  const auto scanned = scan_folder((dir.path() / "dots").string());
  ASSERT_TRUE(scanned.has_value());
  ASSERT_EQ(scanned->pairs.size(), 1u);
  EXPECT_EQ(scanned->pairs[0].stem, "..");

  Json pairs = Json::array({Json{{"stem", ".."}, {"dng", scanned->pairs[0].dng}, {"jpeg", scanned->pairs[0].jpeg}}});
  for (const std::string& stem : std::vector<std::string>{".", "a/b", (dir.path() / "victim").string()}) {
    // The files are called P1, P2 and P3 after the number of pairs so far, so the three pairs have
    // different inputs although their stems are replaced.
    std::string name = "P";
    name += std::to_string(pairs.size());
    Json pair = make_pair(name);
    pair["stem"] = stem;
    pairs.push_back(pair);
  }
  const auto answer = table.dispatch(
      handle, "process_batch",
      {{"pairs", pairs}, {"options", {{"jobId", "../../x"}, {"outputDir", (dir.path() / "out").string()}}}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Odd stems are not refused; all four pairs must be processed, just without their stems steering
  // any path.
  EXPECT_EQ((*answer)["succeeded"], 4) << answer->dump();

  std::ifstream log(dirs);
  int logged = 0;
  for (std::string used; std::getline(log, used); ++logged) {
    // Each folder lies directly in the artifacts folder. A slash or .. taken over from a stem or
    // job id would show up as a different parent.
    EXPECT_EQ(fs::path(used).parent_path(), data / "artifacts") << used;
    EXPECT_FALSE(fs::exists(used));
  }
  // Without this count the loop would also pass on an empty log.
  EXPECT_EQ(logged, 4);
  for (const auto& sentinel : sentinels) EXPECT_TRUE(fs::exists(sentinel)) << sentinel;
  // Only the other job's folder is left in the artifacts folder.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data / "artifacts")) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"other-job"});
  // Every output is in the output folder.
  for (const auto& result : (*answer)["results"]) {
    // The path in the report is the resolved one, so the parent shows where the output really
    // went, even for the absolute stem.
    EXPECT_EQ(fs::path(result["report"]["result_jpg_path"].get<std::string>()).parent_path(), dir.path() / "out");
  }

  // process_pair with a RAW file named ...dng, and the same job id.
  handle.clear_events();
  const auto single = table.dispatch(handle, "process_pair",
                                     {{"dngPath", scanned->pairs[0].dng},
                                      {"jpegPath", scanned->pairs[0].jpeg},
                                      {"options", {{"jobId", "../../x"}, {"outputMode", "alongsideOriginals"}}}});
  ASSERT_TRUE(single.has_value()) << single.error();
  // The output is named after the file's stem "..", which with a suffix behind it is a plain file
  // name and no longer a step upwards. The extension stays in lower case like that of the JPEG.
  EXPECT_EQ((*single)["report"]["result_jpg_path"], (dir.path() / "dots" / ".._ultraHDR.jpg").string());
  for (const auto& sentinel : sentinels) EXPECT_TRUE(fs::exists(sentinel)) << sentinel;
}

TEST_F(ProcessCommandsTest, PairsWithOneOutputNameAreAllProcessedUnderDistinctNames) {
  // Each output holds the RAW path it was made from, behind a marker that makes it a match for skipping.
  fake("printf 'GContainer %s' \"$raw\" > \"$out\"\nprintf '{}'");
  // Two folders with the same file names: in one output folder both pairs would get
  // X_ultraHDR.JPG.
  const auto a_dng = dir.write("shoot/a/X.DNG", "raw");
  dir.write("shoot/a/X.JPG", "jpeg");
  const auto b_dng = dir.write("shoot/b/X.DNG", "raw");
  dir.write("shoot/b/X.JPG", "jpeg");
  const auto scanned = scan_folder((dir.path() / "shoot").string());
  ASSERT_TRUE(scanned.has_value());
  Json pairs = Json::array();
  for (const auto& p : scanned->pairs) pairs.push_back({{"stem", p.stem}, {"dng", p.dng}, {"jpeg", p.jpeg}});
  ASSERT_EQ(pairs.size(), 2u);
  const auto out = dir.path() / "out";
  // The first pair in the batch keeps the plain name and the next one with the same name gets -2
  // behind the stem.
  const std::vector<fs::path> outputs{out / "X_ultraHDR.JPG", out / "X-2_ultraHDR.JPG"};
  const auto made_from = [](const fs::path& output) {
    std::ifstream in(output);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // First run, skipping asked for: neither pair is skipped because of the other's output.
  const Json skip{{"outputDir", out.string()}, {"skipExisting", true}};
  auto answer = table.dispatch(handle, "process_batch", {{"pairs", pairs}, {"options", skip}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["succeeded"], 2);
  EXPECT_EQ((*answer)["skipped"], 0);
  // The content tells which RAW file an output was made from, so an exchange of the two names
  // would be noticed.
  EXPECT_EQ(made_from(outputs[0]), "GContainer " + a_dng.string());
  EXPECT_EQ(made_from(outputs[1]), "GContainer " + b_dng.string());
  std::vector<std::string> shown;
  for (const auto& e : handle.payloads("pipeline-progress")) {
    if (e["stage"] == "completed") shown.push_back(e["resultJpgPath"]);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{outputs[0].string(), outputs[1].string()}));
  EXPECT_EQ((*answer)["results"][1]["report"]["result_jpg_path"], outputs[1].string());

  // The same request again with skipping: both outputs are found under their names.
  handle.clear_events();
  answer = table.dispatch(handle, "process_batch", {{"pairs", pairs}, {"options", skip}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The names follow from the pairs in the request and not from what is on disk. Otherwise the
  // existing files would push the pairs on to further numbers and nothing would be skipped.
  EXPECT_EQ((*answer)["skipped"], 2);
  // Still the two runs of the first batch.
  EXPECT_EQ(runs(), 2);
  shown.clear();
  for (const auto& e : handle.payloads("pipeline-progress")) {
    if (e["stage"] == "skipped_existing") shown.push_back(e["resultJpgPath"]);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{outputs[0].string(), outputs[1].string()}));

  // Without skipping, neither overwrites the other.
  answer = table.dispatch(handle, "process_batch", {{"pairs", pairs}, {"options", {{"outputDir", out.string()}}}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["succeeded"], 2);
  EXPECT_EQ(made_from(outputs[0]), "GContainer " + a_dng.string());
  EXPECT_EQ(made_from(outputs[1]), "GContainer " + b_dng.string());
  // Two runs of the first batch and two of this one.
  EXPECT_EQ(runs(), 4);
}

// A script part that waits until `count` runs have started (each leaves its RAW file's name in `folder`),
// and fails the run when that does not happen within ten seconds.
std::string barrier(const fs::path& folder, int count) {
  // 500 turns of 0.02 seconds make up the ten seconds. The names are never removed and one is
  // counted for each RAW file name, so a folder serves one batch only, and its pairs need
  // different names.
  return "mkdir -p '" + folder.string() + "'\ntouch '" + folder.string() +
         "'/\"$(basename \"$raw\")\"\n"
         "i=0\nwhile [ \"$(ls '" +
         folder.string() + "' | wc -l)\" -lt " + std::to_string(count) +
         " ]; do\n"
         "  i=$((i+1)); [ $i -gt 500 ] && { echo 'error: the runs did not overlap' >&2; exit 1; }\n"
         "  sleep 0.02\n"
         "done\n";
}

TEST_F(ProcessCommandsTest, SeveralJobsRunTogetherAndAnswerInThePairsOrder) {
  // Three runs meet at a barrier (none gets past it unless all three run at once); the first pair then takes
  // longest, so the later pairs end first.
  fake(barrier(dir.path() / "started", 3) + "case \"$raw\" in *A.DNG) sleep 0.6 ;; esac\n" + testing::SUCCEEDING_BODY);
  // The table has a pause of 30 seconds, so the time limit below also shows that parallel jobs do
  // not wait for it.
  auto parallel = table_with_jobs(3);
  const Json pairs = Json::array({make_pair("A"), make_pair("B"), make_pair("C")});
  const auto started = std::chrono::steady_clock::now();
  const auto answer = parallel.dispatch(handle, "process_batch", {{"pairs", pairs}, {"options", {{"jobId", "par"}}}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // no 30 s pause

  EXPECT_EQ((*answer)["succeeded"], 3);
  std::vector<std::string> stems;
  for (const auto& r : (*answer)["results"]) {
    stems.push_back(r["stem"]);
    EXPECT_EQ(r["status"], "Done");
  }
  EXPECT_EQ(stems, (std::vector<std::string>{"A", "B", "C"}));
  // Every pair: queued first, one final event last, with its own index.
  std::vector<std::string> completed;
  // Events of different pairs may interleave in any way, so each pair's events are picked out
  // first; within one pair the order is fixed.
  for (const std::string stem : {"A", "B", "C"}) {
    std::vector<std::string> own;
    for (const auto& e : handle.payloads("pipeline-progress")) {
      if (e["stem"] != stem) continue;
      own.push_back(e["stage"]);
      // The index follows the place in the request: for C it is 'C' - 'A' + 1 = 3, whichever pair
      // ended first.
      EXPECT_EQ(e["index"], stem[0] - 'A' + 1);
      EXPECT_EQ(e["total"], 3);
    }
    EXPECT_EQ(own, (std::vector<std::string>{"queued", "decode_started", "encode_started", "completed"})) << stem;
  }
  for (const auto& e : handle.payloads("pipeline-progress")) {
    if (e["stage"] == "completed") completed.push_back(e["stem"]);
  }
  // Confirms that the runs did not end in the order of the request, without which the check of the
  // result order above would prove little.
  EXPECT_EQ(completed.back(), "A");  // it did end last
  EXPECT_EQ(runs(), 3);
  EXPECT_TRUE(artifacts_gone());
}

TEST_F(ProcessCommandsTest, SeveralJobsNeverRunMoreThanAskedAndAFailureDoesNotStopThem) {
  // Each run counts itself in and out of a folder and logs how many were in at its start.
  const auto in = dir.path() / "in";
  const auto seen = dir.path() / "seen.log";
  // A run takes its name out of the folder before it can exit, ahead of the failing part as well.
  // Otherwise a third run, started as soon as one ended, could count a leftover and log 3 although
  // just two were running. The sleep gives neighbours time to overlap.
  fake("mkdir -p '" + in.string() + "'\ntouch '" + in.string() + "'/\"$(basename \"$raw\")\"\nls '" + in.string() +
       "' | wc -l >> '" + seen.string() + "'\nsleep 0.2\nrm '" + in.string() + "'/\"$(basename \"$raw\")\"\n" +
       FAIL_ON_MARKED_BODY + testing::SUCCEEDING_BODY);
  auto parallel = table_with_jobs(2);
  const Json pairs = Json::array({make_pair("A"), make_pair("B_fail"), make_pair("C"), make_pair("D"), make_pair("E")});
  const auto answer = parallel.dispatch(handle, "process_batch", {{"pairs", pairs}, {"options", {{"jobId", "par"}}}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["succeeded"], 4);
  // The failed pair frees its place like any other: the pairs behind it still run and succeed.
  EXPECT_EQ((*answer)["failed"], 1);
  EXPECT_EQ((*answer)["canceled"], 0);
  std::vector<std::string> statuses;
  for (const auto& r : (*answer)["results"])
    statuses.push_back(r["stem"].get<std::string>() + ":" + r["status"].get<std::string>());
  EXPECT_EQ(statuses, (std::vector<std::string>{"A:Done", "B_fail:Error", "C:Done", "D:Done", "E:Done"}));
  EXPECT_NE((*answer)["results"][1]["error"].get<std::string>().find("error: boom"), std::string::npos);
  std::ifstream log(seen);
  int most = 0;
  for (int n; log >> n;) most = std::max(most, n);
  // Exactly 2: a higher number would break the limit, and 1 would mean the runs never overlapped.
  EXPECT_EQ(most, 2);
  EXPECT_EQ(runs(), 5);
  EXPECT_TRUE(artifacts_gone());
}

TEST_F(ProcessCommandsTest, CancelWithSeveralJobsEndsEveryRunningPairAndTheWaitingOnes) {
  // Two scripts share this file, so both append their ids. Each does so before its progress line,
  // hence the file is complete when the second line sets off the cancel.
  const auto pids = dir.path() / "pids";
  // Ignores SIGTERM, as does its child: only a kill stops them.
  fake("trap '' TERM\necho $$ >> '" + pids.string() + "'\nsleep 30 &\necho $! >> '" + pids.string() +
       "'\n"
       "echo 'progress:{\"stage\":\"decode_started\",\"status\":\"running\",\"message\":\"Decoding.\"}' >&2\nwait");
  // Atomic because the two running pairs may emit their events from different threads.
  std::atomic<int> decoding{0};
  handle.on_progress = [&decoding](const Json& e) {
    // The increment gives 2 just once, so a single call cancels the job, and it comes when both
    // places are taken.
    if (e["stage"] == "decode_started" && ++decoding == 2) {
      EXPECT_TRUE(cancel_job("par-c"));
    }
  };
  auto parallel = table_with_jobs(2);
  const Json pairs = Json::array({make_pair("A"), make_pair("B"), make_pair("C"), make_pair("D")});
  const auto out = dir.path() / "out";
  const auto answer = parallel.dispatch(
      handle, "process_batch", {{"pairs", pairs}, {"options", {{"jobId", "par-c"}, {"outputDir", out.string()}}}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["canceled"], 4);
  for (const auto& r : (*answer)["results"]) EXPECT_EQ(r["status"], "Canceled");
  EXPECT_EQ(runs(), 2);
  EXPECT_TRUE(artifacts_gone());
  // C and D never started: cancelled without being queued.
  std::vector<std::string> trace = event_trace();
  // The waiting pairs are reported last and in the order of the request, after the running ones.
  EXPECT_EQ(std::vector<std::string>(trace.end() - 2, trace.end()),
            (std::vector<std::string>{"C:canceled", "D:canceled"}));
  // Queued, decode_started and canceled for A and B make 6, and one canceled event each for C and
  // D brings it to 8.
  EXPECT_EQ(trace.size(), 8u);
  std::ifstream pid_file(pids);
  int count = 0;
  for (int pid = 0; pid_file >> pid; ++count) {
    EXPECT_TRUE(testing::wait_process_gone(pid)) << "process " << pid << " outlived its run";
  }
  // Two scripts and one sleeping child for each.
  EXPECT_EQ(count, 4);
  EXPECT_FALSE(cancel_job("par-c"));
}

TEST_F(ProcessCommandsTest, SeveralJobsKeepSkippingAndDistinctNames) {
  // Two shots named X in different folders, and a pair whose output is already there; the first X ends last.
  fake("case \"$raw\" in */a/X.DNG) sleep 0.4 ;; esac\nprintf 'GContainer %s' \"$raw\" > \"$out\"\nprintf '{}'");
  const auto a_dng = dir.write("shoot/a/X.DNG", "raw");
  dir.write("shoot/a/X.JPG", "jpeg");
  const auto b_dng = dir.write("shoot/b/X.DNG", "raw");
  dir.write("shoot/b/X.JPG", "jpeg");
  // The skipped pair stands between the two that share a name, so the results also show that a
  // skip does not shift the order or the numbering.
  const Json pairs =
      Json::array({{{"stem", "X"}, {"dng", a_dng.string()}, {"jpeg", (dir.path() / "shoot/a/X.JPG").string()}},
                   make_pair("S"),
                   {{"stem", "X"}, {"dng", b_dng.string()}, {"jpeg", (dir.path() / "shoot/b/X.JPG").string()}}});
  const auto out = dir.path() / "out";
  TempDir::write_to(out / "S_ultraHDR.JPG", "xx http://ns.google.com/photos/1.0/container/ xx");
  const auto read = [](const fs::path& output) {
    std::ifstream in(output);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto parallel = table_with_jobs(3);
  const auto answer = parallel.dispatch(
      handle, "process_batch", {{"pairs", pairs}, {"options", {{"outputDir", out.string()}, {"skipExisting", true}}}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["succeeded"], 2);
  EXPECT_EQ((*answer)["skipped"], 1);
  std::vector<std::string> statuses;
  for (const auto& r : (*answer)["results"]) statuses.push_back(r["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"Done", "Info", "Done"}));
  // The first X takes longer, yet it gets the plain name: names belong to the place in the request
  // and not to the order of finishing.
  EXPECT_EQ(read(out / "X_ultraHDR.JPG"), "GContainer " + a_dng.string());
  EXPECT_EQ(read(out / "X-2_ultraHDR.JPG"), "GContainer " + b_dng.string());
  EXPECT_EQ((*answer)["results"][2]["report"]["result_jpg_path"], (out / "X-2_ultraHDR.JPG").string());
  // The runs of the two X pairs; the pair with the existing output starts nothing.
  EXPECT_EQ(runs(), 2);
}

TEST(AutomaticJobCount, OnePerCoreAsFarAsMemoryHolds) {
  constexpr std::uint64_t gib = 1024ULL * 1024 * 1024;
  // Taken from the function itself, so the cases at the edge of the memory limit stay right when
  // the estimate changes.
  const std::uint64_t each_24mp = pipeline_memory_estimate(24'000'000);
  struct Case {
    std::size_t cores;
    std::uint64_t available;
    std::uint64_t pixels;
    std::size_t expected;
  };
  // In the third case memory for three and a half runs is available, and the half is dropped. In
  // the last two the division gives 0, and the result is raised to 1 so that a batch can always go
  // on.
  const std::vector<Case> cases = {
      {2, 64 * gib, 24'000'000, 2},                        // cores decide
      {16, 64 * gib, 320ULL * 240, 16},                    // small pairs: cores decide
      {16, 3 * each_24mp + each_24mp / 2, 24'000'000, 3},  // memory decides
      {16, each_24mp - 1, 24'000'000, 1},                  // not even one fits: still one
      {8, 0, 24'000'000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cores << " cores, " << c.available << " bytes");
    EXPECT_EQ(automatic_job_count(c.cores, c.available, c.pixels), c.expected);
  }
  // Larger images need more memory each.
  EXPECT_GT(pipeline_memory_estimate(24'000'000), pipeline_memory_estimate(12'000'000));
  // The estimate must grow with the size from the very bottom, so a small image is not charged
  // like a large one.
  EXPECT_GT(pipeline_memory_estimate(12'000'000), pipeline_memory_estimate(0));
}

TEST(JpegPixelCount, ReadsTheFrameHeaderPastOtherSegments) {
  // The parts of the header below are given with their lengths because they contain zero bytes, at
  // which a plain C string would end. "Exif" is a literal of its own, or its E would be read as
  // part of the hex escape before it.
  TempDir dir;
  // SOI, an APP1 segment, a DHT segment (C4: not a frame header), fill bytes, SOF2 of 4000 x 3000, SOS.
  const std::string header = std::string(
                                 "\xFF\xD8\xFF\xE1\x00\x06"
                                 "Exif",
                                 10) +
                             std::string("\xFF\xC4\x00\x03\x00", 5) +
                             std::string("\xFF\xFF\xC2\x00\x0B\x08\x0B\xB8\x0F\xA0\x01\x01\x11\x00", 14) +
                             std::string("\xFF\xDA\x00\x02", 4);
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::uint64_t> pixels;
  };
  // Height comes before width in the frame header: 0B B8 is 3000 and 0F A0 is 4000. The cut after
  // 24 bytes leaves the 10 and 5 bytes of the first two segments and 9 of the third, which ends in
  // the middle of the width.
  const std::vector<Case> cases = {
      {"whole", header, 4000ULL * 3000},
      {"no frame header before the scan", header.substr(0, 17) + header.substr(31), std::nullopt},
      {"cut inside the frame header", header.substr(0, 24), std::nullopt},
      {"not a JPEG", "GIF89a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jpeg_pixel_count(dir.write(c.name + ".jpg", c.bytes)), c.pixels);
  }
  // A file that cannot be opened gives no size instead of an error, just like one that cannot be
  // understood.
  EXPECT_EQ(jpeg_pixel_count(dir.path() / "missing.jpg"), std::nullopt);
}

TEST_F(ProcessCommandsTest, FailingLineHandlingStillClearsTheJob) {
  fake("echo 'a line' >&2\nprintf '{}'");
  // The throwing handler goes in through the table's settings, so the failure passes through the
  // whole command and not only through the run.
  auto failing = table_with_pause(std::chrono::milliseconds(0), [](common::ProcessOptions& options) {
    options.on_stderr_line = [](const std::string&) { throw std::runtime_error("line handling failed"); };
  });
  const Json pair = make_pair("F");
  const auto single =
      failing.dispatch(handle, "process_pair",
                       {{"dngPath", pair["dng"]}, {"jpegPath", pair["jpeg"]}, {"options", {{"jobId", "job-f"}}}});
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error(), "Pipeline helper thread panicked.");
  // The pair still gets its final event, so a receiver is not left with a pair that stays queued.
  EXPECT_EQ(event_trace(), (std::vector<std::string>{"F:queued", "F:failed"}));
  EXPECT_FALSE(cancel_job("job-f"));

  // The same pair twice: the first failure must neither stop the batch nor keep the second from
  // being tried.
  const auto batch = failing.dispatch(handle, "process_batch",
                                      {{"pairs", Json::array({pair, pair})}, {"options", {{"jobId", "job-g"}}}});
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ((*batch)["failed"], 2);
  EXPECT_EQ((*batch)["results"][0]["error"], "Pipeline helper thread panicked.");
  // The id is released on this way out too; a job left registered would still answer true.
  EXPECT_FALSE(cancel_job("job-g"));
  EXPECT_TRUE(artifacts_gone());
}

TEST_F(ProcessCommandsTest, MissingAppDataDirectoryNamesTheReason) {
  fake("printf '{}'");
  // From here on the handle answers with this reason when it is asked for the data folder, where
  // the working files would go.
  handle.lose_app_data_dir("HOME is not set");
  const Json pair = make_pair("H");
  const auto single = table.dispatch(handle, "process_pair", {{"dngPath", pair["dng"]}, {"jpegPath", pair["jpeg"]}});
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error(), "Could not resolve the app data directory: HOME is not set");
  const auto batch = table.dispatch(handle, "process_batch", {{"pairs", Json::array({pair})}});
  // The whole batch is refused: a missing data folder concerns every pair, so there is no answer
  // with one error for each.
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error(), "Could not resolve the app data directory: HOME is not set");
  EXPECT_EQ(runs(), 0);
}

TEST_F(ProcessCommandsTest, BatchLimitAndEmptyBatch) {
  // A run would end with status 3 and be counted as failed, so 150 skipped pairs mean that the
  // program was never started.
  fake("exit 3");
  // 150 pairs whose outputs all exist: accepted, and nothing runs.
  Json pairs = Json::array();
  for (int i = 0; i < 150; ++i) {
    const std::string stem = "IMG_" + std::to_string(i);
    pairs.push_back(make_pair(stem));
    // The marker of the default flavor under the name of the pair's output, as a skip requires.
    TempDir::write_to(dir.path() / "out" / (stem + "_ultraHDR.JPG"), "GContainer");
  }
  const Json options{{"outputDir", (dir.path() / "out").string()}, {"skipExisting", true}};
  auto answer = table.dispatch(handle, "process_batch", {{"pairs", pairs}, {"options", options}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["total"], 150);
  EXPECT_EQ((*answer)["skipped"], 150);

  handle.clear_events();
  // One pair above the limit. The whole request is refused, even though 150 of its pairs would
  // merely be skipped.
  pairs.push_back(make_pair("IMG_150"));
  answer = table.dispatch(handle, "process_batch", {{"pairs", pairs}, {"options", options}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            "Batch limit is 150 matched pairs. Split the folder into smaller batches, or process selected pairs "
            "individually.");
  // The events were cleared before the call, so an empty list shows that the limit is checked
  // before the first pair is looked at.
  EXPECT_TRUE(handle.events().empty());

  answer = table.dispatch(handle, "process_batch", {{"pairs", Json::array()}});
  ASSERT_TRUE(answer.has_value());
  // The job id is generated, so it is taken from the answer and put into the expected text.
  // Everything else is compared as a whole, which includes results being an empty array and not
  // null.
  EXPECT_EQ(*answer, Json::parse(R"({"jobId":)" + Json((*answer)["jobId"]).dump() +
                                 R"(,"total":0,"succeeded":0,"failed":0,"skipped":0,"canceled":0,"results":[]})"));
}

TEST_F(ProcessCommandsTest, ValidationPassRefusesTheBatchBeforeAnyPairRuns) {
  fake("printf '{}'");
  Json bad = make_pair("C");
  bad["jpeg"] = (dir.path() / "shoot" / "").string();  // no file name, so no stem
  // The bad pair is last, so a check made only when each pair's turn comes would already have run
  // A and B.
  const Json pairs = Json::array({make_pair("A"), make_pair("B"), bad});
  const auto answer = table.dispatch(handle, "process_batch", {{"pairs", pairs}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Could not derive a JPEG stem from " + bad["jpeg"].get<std::string>());
  // Neither events nor runs: the two good pairs ahead of it were not even announced.
  EXPECT_TRUE(handle.events().empty());
  EXPECT_EQ(runs(), 0);

  // An alongside output that would replace the camera JPEG is refused the same way.
  const Json web = make_pair("IMG_1_web");
  // The JPEG already carries the suffix of the flavor. The refusal shows that its name is not
  // given a second _web, so the output would be the input file itself.
  const auto refused = table.dispatch(
      handle, "process_batch",
      {{"pairs", Json::array({web})}, {"options", {{"outputMode", "alongsideOriginals"}, {"outputFlavor", "webHdr"}}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Output path resolves to the original JPEG. Overwriting originals is not allowed.");
}

TEST_F(ProcessCommandsTest, ArgumentsAreCheckedBeforeAnythingRuns) {
  fake("printf '{}'");
  const Json pair = make_pair("A");
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  Json missing_jpeg = pair;
  missing_jpeg.erase("jpeg");
  // Items are counted from 0, so "item 1" is the second pair. The output mode accepts two
  // spellings of each name while the raw source accepts one, which is why AppleRaw is an unknown
  // variant here.
  const std::vector<Case> cases{
      {"process_batch",
       {{"pairs", Json::array({pair, missing_jpeg})}},
       "invalid args `pairs` for command `process_batch`: item 1: missing field `jpeg`"},
      {"process_pair",
       {{"dngPath", pair["dng"]}, {"jpegPath", pair["jpeg"]}, {"options", {{"outputMode", "alongside"}}}},
       "invalid args `options` for command `process_pair`: field `outputMode`: unknown variant `alongside`, expected "
       "one of `separateFolder`, `SeparateFolder`, `alongsideOriginals`, `AlongsideOriginals`"},
      {"process_batch",
       {{"pairs", Json::array({pair})}, {"options", {{"rawSource", "AppleRaw"}}}},
       "invalid args `options` for command `process_batch`: field `rawSource`: unknown variant `AppleRaw`, expected "
       "one of `appleRaw`, `libraw`"},
      {"process_batch",
       {{"pairs", Json::array({pair})}, {"options", {{"strength", "high"}}}},
       "invalid args `options` for command `process_batch`: field `strength`: invalid type: string \"high\", "
       "expected a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto answer = table.dispatch(handle, c.command, c.args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
  }
  // One check after all the cases is enough, as events and runs only add up.
  EXPECT_TRUE(handle.events().empty());
  EXPECT_EQ(runs(), 0);
}

TEST_F(ProcessCommandsTest, ProcessPairWithoutOptionsUsesDefaults) {
  fake("printf '{}'");
  const Json pair = make_pair("D");
  // Options left out and options given as null must mean the same.
  for (const Json& args : {Json{{"dngPath", pair["dng"]}, {"jpegPath", pair["jpeg"]}},
                           Json{{"dngPath", pair["dng"]}, {"jpegPath", pair["jpeg"]}, {"options", nullptr}}}) {
    const auto answer = table.dispatch(handle, "process_pair", args);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // Without a jobId the command makes one up: "job-" followed by digits.
    EXPECT_TRUE(std::regex_match((*answer)["jobId"].get<std::string>(), std::regex("job-[0-9]+")));
    // Separate folder without outputDir: "UltraHDR Output" beside the RAW file.
    EXPECT_EQ((*answer)["report"]["result_jpg_path"],
              (dir.path() / "shoot" / "UltraHDR Output" / "D_ultraHDR.JPG").string());
  }
}

TEST_F(ProcessCommandsTest, ProcessPairNeedsAStemAndRefusesUnavailableFlavors) {
  fake("printf '{}'");
  const Json pair = make_pair("E");
  // The root folder has no file name and therefore no stem. Since this command takes no stem from
  // the caller, it cannot go on.
  auto answer = table.dispatch(handle, "process_pair", {{"dngPath", "/"}, {"jpegPath", pair["jpeg"]}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Could not derive a file stem from /");

  // No sw_vers here, so Apple Native output is refused before anything happens.
  answer = table.dispatch(
      handle, "process_pair",
      {{"dngPath", pair["dng"]}, {"jpegPath", pair["jpeg"]}, {"options", {{"outputFlavor", "AppleNative"}}}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Apple Native export requires macOS 15 or later.");
  // Both refusals came before the queued event and before any start of the program.
  EXPECT_TRUE(handle.events().empty());
  EXPECT_EQ(runs(), 0);
}

}  // namespace
}  // namespace glintrove::app
