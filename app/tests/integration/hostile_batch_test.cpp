// `glintrove batch` with the real packaged pipeline on folders a user could hand it: odd file names, links,
// a folder that cannot be written or fills up, an input cut short mid-run, two runs on one folder at once.
// Every case checks that the originals keep their bytes and that no partial file is left at a final path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "glintrove/app/runner/paths.h"
#include "glintrove/common/digest.h"
#include "glintrove/common/files.h"
#include "glintrove/common/process.h"
#include "glintrove/fixturegen/fixture.h"
#include "glintrove/testing/temp_dir.h"

namespace glintrove::app {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;

namespace fs = std::filesystem;
using nlohmann::json;

// Every regular file under `root` (links not followed) with its SHA-256.
std::map<fs::path, std::string> digests_under(const fs::path& root) {
  std::map<fs::path, std::string> digests;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !entry.is_symlink()) digests[entry.path()] = *common::sha256_file_hex(entry.path());
  }
  return digests;
}

// Names under `root` that a run leaves only while it writes (the pipeline's partial outputs).
std::vector<std::string> partial_files_under(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().native().find("glintrove-partial") != std::string::npos) {
      found.push_back(entry.path().native());
    }
  }
  return found;
}

// A file system mounted for one test and taken away at scope end (before the temporary folder goes).
class Mount {
 public:
  Mount(const fs::path& target) : target_(target) {}
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  ~Mount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  // A small tmpfs of `bytes`; false when this machine does not let the tests mount.
  bool tmpfs(std::size_t bytes) {
    const std::string data = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", target_.c_str(), "tmpfs", 0, data.c_str()) == 0;
    return mounted_;
  }
  // `source` again at the target, read-only.
  bool read_only_bind(const fs::path& source) {
    if (::mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    mounted_ = true;
    return ::mount(nullptr, target_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }

 private:
  fs::path target_;
  bool mounted_ = false;
};

class HostileBatch : public ::testing::Test {
 protected:
  // One generated pair (320 x 240) copied under every name, and one data folder, so that the packaged
  // pipeline is unpacked once for the whole suite.
  static inline std::unique_ptr<glintrove::testing::TempDir> shared;
  static inline fixturegen::FixtureTruth base;

  static void SetUpTestSuite() {
    shared = std::make_unique<glintrove::testing::TempDir>();
    const fixturegen::FixturePlan plan;
    base = fixturegen::write_fixture_pair(shared->path() / "generated", "base", plan);
  }
  static void TearDownTestSuite() { shared.reset(); }

  glintrove::testing::TempDir dir;
  fs::path shoot = dir.path() / "shoot";

  // The pair `stem`.dng + `stem`.jpg in `folder` (the shoot unless named).
  void pair(const std::string& stem, const fs::path& folder = {}) {
    const fs::path where = folder.empty() ? shoot : folder;
    fs::create_directories(where);
    fs::copy_file(base.dng_path, where / (stem + ".dng"));
    fs::copy_file(base.jpeg_path, where / (stem + ".jpg"));
  }

  static std::vector<std::string> batch_command(const fs::path& folder, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{GLINTROVE_PROGRAM, "batch", folder.native(), "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  static common::ProcessOptions batch_options() {
    common::ProcessOptions options;
    options.extra_environment.push_back("XDG_DATA_HOME=" + (shared->path() / "data").native());
    options.timeout = std::chrono::minutes(5);
    return options;
  }
  static common::ProcessResult run(const std::vector<std::string>& args,
                                   const common::ProcessOptions& options = batch_options()) {
    auto result = common::run_process(args, options);
    EXPECT_TRUE(result.has_value()) << result.error();
    return result ? *result : common::ProcessResult{};
  }
  // The --json answer's results by stem.
  static std::map<std::string, json> results_by_stem(const common::ProcessResult& result) {
    std::map<std::string, json> by_stem;
    const json answer = json::parse(result.stdout_text, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << "not JSON: " << result.stdout_text << "\n" << result.stderr_text;
    if (answer.is_discarded()) return by_stem;
    for (const auto& r : answer.at("results")) by_stem[r.at("stem").get<std::string>()] = r;
    return by_stem;
  }
  // A finished output: a gain-map JPEG of the requested flavor, beside no partial file.
  static void expect_output(const fs::path& output) {
    SCOPED_TRACE(output.native());
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(output)));
    EXPECT_TRUE(existing_output_matches_requested_flavor(output, OutputFlavor::ultra_hdr));
    EXPECT_GT(fs::file_size(output), fs::file_size(base.jpeg_path));
  }
};

TEST_F(HostileBatch, OddFileNamesAreProcessedAsFilesUnderTheirOwnNames) {
  // In a folder whose own name is not UTF-8: names near NAME_MAX (the longest stem whose output name, stem +
  // "_ultraHDR.jpg", still fits, and one too long for any output name), names that read as options to
  // exiftool, the encoder or the pipeline, names that read as shell, and stems differing only in case.
  shoot = dir.path() / "shoot \xff\xfe";
  const std::string longest(255 - std::string("_ultraHDR.jpg").size(), 'L');
  const std::string too_long(250, 'T');
  const std::vector<std::string> stems = {
      "with space", "new\nline", "quote's \"double\"", "-o",        "--help", "-", "--raw", "-j",
      "Case",       "CASE",      "$(touch x)",         "`touch y`", longest,
  };
  for (const auto& stem : stems) pair(stem);
  pair(too_long);
  pair("not utf-8 \xff");  // skipped: the pair list carries stems as text
  const auto originals = digests_under(shoot);

  const auto result = run(batch_command(shoot));
  EXPECT_EQ(result.exit_code, 1) << result.stdout_text << result.stderr_text;
  auto results = results_by_stem(result);
  EXPECT_EQ(results.size(), stems.size() + 1);  // and the one too long
  std::set<fs::path> outputs;
  for (const auto& stem : stems) {
    SCOPED_TRACE(::testing::PrintToString(stem));
    const json& r = results[stem];
    ASSERT_EQ(r.value("status", ""), "Done") << r.dump();
    // Paths travel as text (the folder's name with U+FFFD); the file is in the folder under that name.
    const fs::path output =
        shoot / "UltraHDR Output" / fs::path(r["report"]["result_jpg_path"].get<std::string>()).filename();
    expect_output(output);
    outputs.insert(output);
    // The output is named for its own pair; "Case" and "CASE" cannot both have the plain name on a volume
    // that ignores case, so one of them is numbered.
    const std::string name = output.filename().native();
    EXPECT_TRUE(name == stem + "_ultraHDR.jpg" || name == stem + "-2_ultraHDR.jpg") << name;
  }
  EXPECT_EQ(outputs.size(), stems.size());
  EXPECT_EQ(results[too_long].value("status", ""), "Error");
  EXPECT_THAT(results[too_long].value("error", ""), HasSubstr("File name too long"));
  EXPECT_EQ(digests_under(shoot / "UltraHDR Output").size(), outputs.size());
  EXPECT_EQ(partial_files_under(dir.path()), std::vector<std::string>{});
  for (const auto& [path, digest] : originals) EXPECT_EQ(common::sha256_file_hex(path), digest) << path;
  EXPECT_FALSE(fs::exists(fs::current_path() / "x")) << "a name ran as a command";
  EXPECT_FALSE(fs::exists(fs::current_path() / "y")) << "a name ran as a command";
}

TEST_F(HostileBatch, LinksAreFollowedForReadingAndNeverWrittenThrough) {
  // The folder given is a link to the shoot; in it a pair of links to files elsewhere (the walk does not
  // follow links, so it is not a pair), a RAW that is a hard link to another pair's RAW, and a pair whose
  // output name in the output folder (itself a link) is already a link to an original elsewhere.
  const fs::path elsewhere = dir.path() / "elsewhere";
  pair("target", elsewhere);
  fs::create_directories(shoot);
  fs::create_symlink(elsewhere / "target.dng", shoot / "linked.dng");
  fs::create_symlink(elsewhere / "target.jpg", shoot / "linked.jpg");
  pair("plain");
  fs::create_hard_link(shoot / "plain.dng", shoot / "hard.dng");
  fs::copy_file(base.jpeg_path, shoot / "hard.jpg");
  pair("trap");
  const fs::path keep = dir.path() / "keep" / "precious.jpg";
  pair("precious", keep.parent_path());
  const fs::path real_out = dir.path() / "real-out";
  fs::create_directories(real_out);
  fs::create_symlink(real_out, dir.path() / "out-link");
  fs::create_symlink(keep, real_out / "trap_ultraHDR.jpg");
  fs::create_symlink(shoot, dir.path() / "shoot-link");
  const auto originals = digests_under(dir.path());

  const auto result =
      run(batch_command(dir.path() / "shoot-link", {"--output-dir", (dir.path() / "out-link").native()}));
  EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
  const auto results = results_by_stem(result);
  EXPECT_EQ(results.size(), 3u);
  EXPECT_FALSE(results.contains("linked"));
  // The link at the output name is replaced by the output; the file it pointed to is not touched.
  for (const char* stem : {"plain", "hard", "trap"}) expect_output(real_out / (std::string(stem) + "_ultraHDR.jpg"));
  for (const auto& [path, digest] : originals) EXPECT_EQ(common::sha256_file_hex(path), digest) << path;
  EXPECT_TRUE(fs::is_symlink(shoot / "linked.dng"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "out-link"));
  EXPECT_EQ(partial_files_under(dir.path()), std::vector<std::string>{});
}

TEST_F(HostileBatch, AnOutputFolderThatCannotBeWrittenFailsEachPairWithTheReason) {
  // Root ignores permission bits, so the folder is a read-only mount.
  pair("A");
  pair("B");
  const fs::path source = dir.path() / "source";
  const fs::path out = dir.path() / "out";
  fs::create_directories(source);
  fs::create_directories(out);
  Mount mount(out);
  if (!mount.read_only_bind(source)) GTEST_SKIP() << "this machine does not allow a read-only bind mount";
  const auto originals = digests_under(shoot);

  const auto result = run(batch_command(shoot, {"--output-dir", out.native()}));
  EXPECT_EQ(result.exit_code, 1);
  const auto results = results_by_stem(result);
  ASSERT_EQ(results.size(), 2u) << result.stdout_text;
  for (const auto& [stem, r] : results) {
    SCOPED_TRACE(stem);
    EXPECT_EQ(r["status"], "Error");
    EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("Read-only file system"));
  }
  EXPECT_TRUE(fs::is_empty(out));
  for (const auto& [path, digest] : originals) EXPECT_EQ(common::sha256_file_hex(path), digest) << path;
}

TEST_F(HostileBatch, AFullDiskFailsThePairWithTheReasonAndLeavesNothingBehind) {
  pair("A");
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  Mount mount(out);
  // Room for the run's scratch files of a few KB but not for an output.
  if (!mount.tmpfs(std::size_t{8} * 1024)) GTEST_SKIP() << "this machine does not allow a tmpfs mount";
  const auto originals = digests_under(shoot);

  const auto result = run(batch_command(shoot, {"--output-dir", out.native()}));
  EXPECT_EQ(result.exit_code, 1);
  const auto results = results_by_stem(result);
  ASSERT_EQ(results.size(), 1u) << result.stdout_text;
  EXPECT_EQ(results.at("A")["status"], "Error");
  EXPECT_THAT(results.at("A")["error"].get<std::string>(), HasSubstr("No space left on device"));
  EXPECT_FALSE(fs::exists(out / "A_ultraHDR.jpg"));
  EXPECT_EQ(partial_files_under(out), std::vector<std::string>{});
  for (const auto& [path, digest] : originals) EXPECT_EQ(common::sha256_file_hex(path), digest) << path;
}

TEST_F(HostileBatch, AnInputCutShortWhileTheRunReadsItIsAClearFailure) {
  // An exiftool found first on the search path cuts the pair's JPEG to 2 KB, then lets the real one answer:
  // the pipeline has started and is reading the RAW file. Its decode of the JPEG runs at the same time, so it
  // meets the cut file or reads it whole, and then a later read of the JPEG's structure meets the cut.
  pair("A");
  const auto real_exiftool = common::find_on_path("exiftool");
  ASSERT_TRUE(real_exiftool.has_value());
  const fs::path bin = dir.path() / "bin";
  const fs::path jpeg = shoot / "A.jpg";
  glintrove::testing::TempDir::write_to(bin / "exiftool", "#!/bin/sh\ntruncate -s 2048 '" + jpeg.native() +
                                                              "'\nexec '" + real_exiftool->native() + "' \"$@\"\n");
  fs::permissions(bin / "exiftool", fs::perms::owner_all);
  auto options = batch_options();
  options.extra_environment.push_back("PATH=" + bin.native() + ":" + std::getenv("PATH"));
  const auto raw_digest = common::sha256_file_hex(shoot / "A.dng");

  const auto result = run(batch_command(shoot), options);
  ASSERT_EQ(fs::file_size(jpeg), 2048u) << "the input was not cut short";
  EXPECT_EQ(result.exit_code, 1) << result.stdout_text << result.stderr_text;
  const auto results = results_by_stem(result);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.at("A")["status"], "Error");
  EXPECT_THAT(results.at("A").value("error", ""),
              AnyOf(HasSubstr(jpeg.native() + ": truncated JPEG data"),
                    HasSubstr("Primary JPEG scan in " + jpeg.native() + " does not terminate with EOI.")));
  EXPECT_FALSE(fs::exists(shoot / "UltraHDR Output" / "A_ultraHDR.jpg"));
  EXPECT_EQ(partial_files_under(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(common::sha256_file_hex(shoot / "A.dng"), raw_digest);
}

TEST_F(HostileBatch, TwoRunsOnOneFolderAtOnceBothFinishWithWholeOutputs) {
  const std::vector<std::string> stems = {"A", "B", "C"};
  for (const auto& stem : stems) pair(stem);
  const auto originals = digests_under(shoot);

  common::ProcessResult first, second;
  std::thread other([&] { second = run(batch_command(shoot)); });
  first = run(batch_command(shoot));
  other.join();
  for (const auto* result : {&first, &second}) {
    EXPECT_EQ(result->exit_code, 0) << result->stdout_text << result->stderr_text;
    const auto results = results_by_stem(*result);
    ASSERT_EQ(results.size(), stems.size());
    for (const auto& [stem, r] : results) {
      SCOPED_TRACE(stem);
      EXPECT_NE(r["status"], "Error") << r.dump();
      // Whichever name each run's output got, it is a whole output of this pair.
      expect_output(r["report"]["result_jpg_path"].get<std::string>());
    }
  }
  for (const auto& stem : stems) expect_output(shoot / "UltraHDR Output" / (stem + "_ultraHDR.jpg"));
  EXPECT_EQ(partial_files_under(dir.path()), std::vector<std::string>{});
  for (const auto& [path, digest] : originals) EXPECT_EQ(common::sha256_file_hex(path), digest) << path;
}

}  // namespace
}  // namespace glintrove::app
