// `glintrove batch` as a user runs it: a copy of the program with a fake pipeline among its resources.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "../fake_pipeline.h"
#include "../temp_dir.h"
#include "glintrove/common/process.h"

namespace glintrove::app {
namespace {

namespace fs = std::filesystem;

class CliBatchTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path program = dir.path() / "bin" / "glintrove";
  fs::path shoot = dir.path() / "shoot";

  void SetUp() override {
    fs::create_directories(program.parent_path());
    fs::copy_file(GLINTROVE_PROGRAM, program);
  }
  void fake(const std::string& body) {
    testing::write_fake_pipeline(dir.path() / "bin" / "resources" / "binaries" / "glintrove-hdr-pipeline", body);
  }
  void pair(const std::string& stem) {
    dir.write("shoot/" + stem + ".DNG", "raw");
    dir.write("shoot/" + stem + ".JPG", "jpeg");
  }
  common::ProcessResult run(std::vector<std::string> args, common::ProcessOptions options = {}) {
    args.insert(args.begin(), program.string());
    options.extra_environment.push_back("XDG_DATA_HOME=" + (dir.path() / "data").string());
    auto result = common::run_process(args, options);
    EXPECT_TRUE(result.has_value());
    return result ? *result : common::ProcessResult{};
  }
};

TEST_F(CliBatchTest, SummaryFailuresAndExitStatus) {
  fake(
      "case \"$raw\" in *fail*) echo 'error: boom' >&2; exit 1 ;; esac\n"
      "echo 'progress:{\"stage\":\"decode_started\",\"status\":\"running\",\"message\":\"Decoding.\"}' >&2\n"
      "printf x > \"$out\"; printf '{}'");
  pair("A");
  pair("B_fail");
  pair("C");
  dir.write("shoot/lonely.JPG");
  auto result = run({"batch", shoot.string(), "--output-dir", (dir.path() / "out").string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(
      result.stdout_text.find("3 pairs matched in " + shoot.string() + " · 0 without a JPEG · 1 without a RAW file"),
      std::string::npos)
      << result.stdout_text;
  EXPECT_NE(result.stdout_text.find("[1/3] A: decode_started · Decoding."), std::string::npos) << result.stdout_text;
  EXPECT_NE(result.stdout_text.find("2/3 done · 0 skipped · 1 failed · 0 canceled"), std::string::npos);
  EXPECT_NE(result.stdout_text.find("B_fail: Pipeline process failed with status exit status: 1."), std::string::npos);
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
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.stderr_text.find("Folder not found: " + (dir.path() / "missing").string()), std::string::npos);
}

TEST_F(CliBatchTest, PairsWithOneOutputNameAreNamedApartInTheSummary) {
  fake("printf '%s' \"$raw\" > \"$out\"; printf '{}'");
  for (const char* folder : {"a", "b"}) {
    dir.write(std::string("shoot/") + folder + "/X.DNG", "raw");
    dir.write(std::string("shoot/") + folder + "/X.JPG", "jpeg");
  }
  const auto out = dir.path() / "out";
  const auto result = run({"batch", shoot.string(), "--output-dir", out.string()});
  EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
  EXPECT_NE(result.stdout_text.find("2/2 done · 0 skipped · 0 failed · 0 canceled"), std::string::npos)
      << result.stdout_text;
  EXPECT_NE(result.stdout_text.find("→ " + (out / "X-2_ultraHDR.JPG").string()), std::string::npos);
  EXPECT_NE(result.stdout_text.find("X (" + (shoot / "b" / "X.DNG").string() +
                                    ") is written as X-2_ultraHDR.JPG: another pair has the same output name"),
            std::string::npos)
      << result.stdout_text;
  std::ifstream first(out / "X_ultraHDR.JPG");
  std::ifstream second(out / "X-2_ultraHDR.JPG");
  std::string first_raw, second_raw;
  first >> first_raw;
  second >> second_raw;
  EXPECT_EQ(first_raw, (shoot / "a" / "X.DNG").string());
  EXPECT_EQ(second_raw, (shoot / "b" / "X.DNG").string());
}

TEST_F(CliBatchTest, UnknownDataDirectoryIsReportedWithItsReason) {
  fake("printf '{}'");
  pair("A");
  common::ProcessOptions options;
  options.extra_environment = {"XDG_DATA_HOME=", "HOME="};
  const auto result = common::run_process({program.string(), "batch", shoot.string()}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 1);
  EXPECT_NE(result->stderr_text.find("Could not resolve the app data directory: could not find the application data "
                                     "directory: HOME is not set"),
            std::string::npos)
      << result->stderr_text;
}

TEST_F(CliBatchTest, InterruptCancelsTheRunningAndWaitingPairs) {
  fake(
      "echo 'progress:{\"stage\":\"decode_started\",\"status\":\"running\",\"message\":\"Decoding.\"}' >&2\n"
      "sleep 30");
  pair("A");
  pair("B");
  std::atomic<bool> running{false};
  common::ProcessOptions options;
  options.on_stdout_line = [&](const std::string& line) {
    if (line.find("decode_started") != std::string::npos) running = true;
  };
  options.should_cancel = [&] { return running.load(); };  // SIGTERM, as Ctrl-C's SIGINT would
  options.terminate_grace = std::chrono::seconds(10);
  const auto result = run({"batch", shoot.string()}, options);
  EXPECT_EQ(result.term_signal, 0) << "the program did not end by itself";
  EXPECT_EQ(result.exit_code, 130);
  EXPECT_NE(result.stdout_text.find("0/2 done · 0 skipped · 0 failed · 2 canceled"), std::string::npos)
      << result.stdout_text;
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "artifacts"));
}

TEST_F(CliBatchTest, MoreThan150PairsNeedChunks) {
  fake("exit 7");  // never runs: every output exists and is skipped
  for (int i = 0; i < 151; ++i) {
    const std::string stem = "IMG_" + std::to_string(1000 + i);
    pair(stem);
    dir.write("out/" + stem + "_ultraHDR.JPG", "GContainer");
  }
  const std::string out = (dir.path() / "out").string();
  auto result = run({"batch", shoot.string(), "--output-dir", out, "--skip-existing"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.stderr_text.find("Batch limit is 150 matched pairs. Split the folder into smaller batches, or "
                                    "process selected pairs individually."),
            std::string::npos)
      << result.stderr_text;

  result = run({"batch", shoot.string(), "--output-dir", out, "--skip-existing", "--chunk"});
  EXPECT_EQ(result.exit_code, 0) << result.stdout_text;
  EXPECT_NE(result.stdout_text.find("Run 2 of 2: 1 pairs"), std::string::npos);
  EXPECT_NE(result.stdout_text.find("0/151 done · 151 skipped · 0 failed · 0 canceled"), std::string::npos);
}

}  // namespace
}  // namespace glintrove::app
