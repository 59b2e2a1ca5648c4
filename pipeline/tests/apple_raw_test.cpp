// The Apple RAW decode source against fake probe helpers: small shell scripts that follow the helper's
// contract (argument vector, JSON answer, half-float export, error codes, running past the time limit).
// The platform's RAW engine itself is not available here; everything on the pipeline's side of the helper
// is exercised through these fakes.

#include "glintrove/pipeline/apple_raw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "glintrove/fixturegen/fixture.h"
#include "glintrove/imaging/half_float.h"
#include "glintrove/pipeline/decode.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/testing/failure_text.h"
#include "glintrove/testing/temp_dir.h"

namespace glintrove::pipeline {
namespace {

namespace fs = std::filesystem;
using imaging::RasterF32;
using imaging::RasterU16;
using Strings = std::vector<std::string>;
using ::testing::StartsWith;

// Binary mode keeps export bytes unchanged, and truncation lets a second call replace the content.
// The stream closes on return, so a script started afterwards reads the whole file.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A missing file reads as an empty string. The call counter and the process checks below rely on
// that to mean "nothing was recorded".
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A missing or empty file gives no lines, and a final newline adds no empty one. An empty
// directory listing therefore comes back as an empty list.
Strings read_lines(const fs::path& path) {
  Strings lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// RGBA little-endian half floats, row by row, as the helper writes its export.
std::string half_export(const RasterF32& rgb, float alpha = 1.0F) {
  // A pixel takes four halves of two bytes, so 8 bytes: a 2x2 image exports as 32.
  std::string bytes;
  const std::span<const float> data = rgb.data();
  // Steps one pixel at a time and reads three samples, so the raster must have exactly three
  // channels; alpha is added as the fourth.
  for (std::size_t i = 0; i < data.size(); i += 3) {
    for (const float v : {data[i], data[i + 1], data[i + 2], alpha}) {
      const std::uint16_t h = imaging::float_to_half(v);
      // The low byte goes first whatever the byte order of the host: 1.0 is the half 0x3C00 and is
      // written as 00 3C.
      bytes.push_back(static_cast<char>(h & 0xFF));
      bytes.push_back(static_cast<char>(h >> 8));
    }
  }
  return bytes;
}

// What one call of the fake probe does.
struct FakeRun {
  // Has no effect together with kill_self, because the script then dies before its exit line.
  int exit_code = 0;
  std::string stdout_text{};  // "@EXPORT@" becomes the export directory the probe was given
  // Copied as it is; the "@EXPORT@" replacement applies to stdout.
  std::string stderr_text{};
  // Needs set_export() before the call, since that supplies the file to copy.
  bool write_export = false;   // copies the prepared export to "@EXPORT@/linear.rgbaf16"
  bool leave_partial = false;  // leaves a file in the export directory before failing
  bool sleep = false;          // runs far past any limit, through a child in its process group
  bool kill_self = false;      // ends by SIGKILL
};

// The version is inserted as raw JSON, so a text has to bring its own quotes, as the default does,
// while null or 3 can be passed as they are. Width comes first here, unlike in the raster
// constructor.
std::string success_answer(int width, int height, const std::string& version = "\"probe 2.1\"") {
  return "{\"toolVersion\": " + version +
         ", \"variants\": [{\"linearOutputPath\": \"@EXPORT@/linear.rgbaf16\", \"imageSize\": {\"width\": " +
         std::to_string(width) + ", \"height\": " + std::to_string(height) + "}}]}";
}

// Meets the retry rule for a call without the flag: code probeFailed, the phrase in capitals,
// softwareRenderer false. The json delimiter is needed because the text contains a closing
// parenthesis followed by a quote, which would end a plain raw string.
const std::string NO_OUTPUT_IMAGE =
    R"json({"error": "RAW engine PRODUCED NO OUTPUT IMAGE (defaultOutputImageAvailable=false)", "errorCode": "probeFailed", "diagnostics": {"softwareRenderer": false, "gpu": null}})json";

// A fake glintrove_apple_raw_probe in its own directory. The first call without "--software-renderer"
// follows `first`, a call with it follows `retry`. Each call records its arguments and whether the export
// directory existed (and what it held) when the call began.
class FakeProbe {
 public:
  // Everything the fake knows lies in files under the given directory, which is why its methods
  // are const and why reusing a directory continues the old call count. The path is put into the
  // script in single quotes and must not contain one.
  FakeProbe(const fs::path& dir, const FakeRun& first, const FakeRun& retry = {}) : dir_(dir) {
    fs::create_directories(dir_);
    write_behaviour("first", first);
    write_behaviour("retry", retry);
    const std::string d = dir_.string();
    // Each call is a new process, so the count is kept in a file; a missing file counts as 0 and
    // the first call writes args.1 and listing.1. The arguments are saved before the loop because
    // shift consumes them. The listing is taken before the behaviour script is sourced, so it
    // shows what the pipeline left there and not what the fake writes. Sourcing keeps $d and
    // $export_dir visible and lets the script's exit end the probe.
    write_text(path(),
               "#!/bin/sh\n"
               "d='" +
                   d +
                   "'\n"
                   "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$d/count\"\n"
                   ": > \"$d/args.$n\"; for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/args.$n\"; done\n"
                   "export_dir=''; mode=first\n"
                   "while [ $# -gt 0 ]; do\n"
                   "  case \"$1\" in\n"
                   "    --linear-export-dir) export_dir=\"$2\"; shift ;;\n"
                   "    --software-renderer) mode=retry ;;\n"
                   "  esac\n"
                   "  shift\n"
                   "done\n"
                   "if [ -d \"$export_dir\" ]; then ls -A \"$export_dir\" > \"$d/listing.$n\"; "
                   "else echo '<absent>' > \"$d/listing.$n\"; fi\n"
                   ". \"$d/$mode.sh\"\n");
    ::chmod(path().c_str(), 0755);
  }

  // The name is the one the helper lookup searches for, so a fake's directory can serve as a
  // search path entry or as the workspace's binaries directory.
  [[nodiscard]] fs::path path() const { return dir_ / "glintrove_apple_raw_probe"; }
  void set_export(const std::string& bytes) const { write_text(dir_ / "export.bin", bytes); }

  // A probe that did not run has no count file and gives 0. stoi stops at the newline that echo
  // leaves behind.
  [[nodiscard]] int call_count() const {
    const std::string text = read_text(dir_ / "count");
    return text.empty() ? 0 : std::stoi(text);
  }
  // Calls are numbered from 1. Arguments are stored one per line without the program name, so an
  // argument with a newline would come back as two.
  [[nodiscard]] Strings arguments(int call) const { return read_lines(dir_ / ("args." + std::to_string(call))); }
  // A directory that was absent gives the single line "<absent>"; one that was there but empty
  // gives no lines.
  [[nodiscard]] Strings export_listing(int call) const {
    return read_lines(dir_ / ("listing." + std::to_string(call)));
  }
  // The temporary directory of the first call (the parent of its export directory).
  [[nodiscard]] fs::path temp_dir() const {
    const Strings args = arguments(1);
    // Writing i + 1 < size keeps the value after the flag in range and, unlike size - 1, does not
    // wrap around for an empty list.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--linear-export-dir") return fs::path(args[i + 1]).parent_path();
    }
    // Reached when the probe did not run or got no export directory.
    return {};
  }
  [[nodiscard]] fs::path sleeper_pid_file() const { return dir_ / "sleeper.pid"; }

 private:
  // The order of the script lines matters: export files come first, then the sleep, then the
  // output, then the kill. A sleeping fake thus prints nothing before the time limit, and a killed
  // one has already delivered its stderr.
  void write_behaviour(const std::string& name, const FakeRun& run) const {
    write_text(dir_ / (name + ".out"), run.stdout_text);
    write_text(dir_ / (name + ".err"), run.stderr_text);
    std::string script;
    if (run.write_export) script += "mkdir -p \"$export_dir\" && cp \"$d/export.bin\" \"$export_dir/linear.rgbaf16\"\n";
    if (run.leave_partial) script += "mkdir -p \"$export_dir\" && echo partial > \"$export_dir/partial.tmp\"\n";
    // The sleep is a separate child whose pid is recorded, and wait keeps the shell alive beside
    // it. Stopping the shell alone would leave that child running, which the time limit test looks
    // for.
    if (run.sleep) script += "sleep 30 & echo $! > \"$d/sleeper.pid\"; wait\n";
    // The export directory is known only when the probe runs, so the placeholder is replaced here.
    // The delimiter is # because the path contains slashes.
    script += "sed \"s#@EXPORT@#$export_dir#g\" \"$d/" + name + ".out\"\n";
    script += "cat \"$d/" + name + ".err\" >&2\n";
    // $$ is the probe's own shell even inside a sourced file. SIGKILL cannot be caught, so the
    // exit line after it is not reached.
    if (run.kill_self) script += "kill -9 $$\n";
    script += "exit " + std::to_string(run.exit_code) + "\n";
    write_text(dir_ / (name + ".sh"), script);
  }

  fs::path dir_;
};

// The lambda owns the map, so the lookup stays valid after the caller's argument is gone. An unset
// name gives nullopt, which differs from a name set to blanks.
EnvironmentLookup environment_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Replaces the process environment, so variables set on the test machine cannot switch the
// renderer or the decoder version.
AppleRawDecodeSettings settings_with(std::map<std::string, std::string> environment = {}) {
  AppleRawDecodeSettings settings;
  settings.environment = environment_of(std::move(environment));
  return settings;
}

// The PipelineError text of the decode; a decode that succeeds is a test failure.
std::string decode_failure(const FakeProbe& probe, const AppleRawDecodeSettings& settings = settings_with()) {
  // The DNG path is just handed to the fake, which does not open it, so no such file is needed.
  return glintrove::testing::failure_text<PipelineError>(
      [&] { (void)decode_apple_raw_to_linear_float("/photos/IMG_0001.DNG", probe.path(), settings); });
}

bool process_is_gone(pid_t pid) {
  // A zombie waiting for a reaper counts as gone: it runs nothing and holds no pipe.
  for (int i = 0; i < 100; ++i) {
    // Signal 0 delivers nothing and merely asks whether the process exists. With the pause below,
    // the loop waits about two seconds before giving up.
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the process name, which stands in parentheses and may contain some
    // itself, hence the search from the end. In "42 (sleep) Z" the last one is at 9 and the letter
    // at 11. Without a /proc file the text is empty and the signal check alone decides.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The child that the sleeping fake started in its process group (none when it was stopped even earlier).
bool sleeper_is_gone(const FakeProbe& probe) {
  const std::string pid = read_text(probe.sleeper_pid_file());
  return pid.empty() || process_is_gone(static_cast<pid_t>(std::stoi(pid)));
}

// googletest builds a new fixture for each test, so tests share no files.
class AppleRawTest : public ::testing::Test {
 protected:
  // Declared before dir_ because members are initialised in that order and dir_ is built from it.
  const glintrove::testing::TempDir temp_;
  // Not created here; the FakeProbe constructor creates it on the way to its own directory.
  const fs::path dir_ = temp_ / "scratch";
};

// ---------------------------------------------------------------------------------------------------------
// Argument vector, failure answers, retry rule

TEST(AppleRawProbeCommand, FollowsTheEnvironmentUnlessTold) {
  // The part of the command that is the same in these cases. Optional flags follow it, so their
  // order among themselves matters as well.
  const Strings base{"/opt/probe",      "--input",        "/p/a.dng", "--edr-values",        "0",
                     "--skip-lens-off", "--scale-factor", "1.0",      "--linear-export-dir", "/tmp/x/linear"};
  auto with = [&](std::initializer_list<const char*> extra) {
    Strings argv = base;
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  };
  struct Case {
    const char* name;
    // Empty means that the environment decides; a value overrides it in both directions.
    std::optional<bool> software_renderer;
    std::map<std::string, std::string> environment;
    Strings expected;
  };
  const std::string sw = APPLE_RAW_SOFTWARE_RENDERER_ENV;
  const std::string version = APPLE_RAW_DECODER_VERSION_ENV;
  // Both variables are trimmed and compared without regard to case: "  YES \n" counts as yes and
  // "DEFAULT" as no version at all. A word outside 1, true, yes and on, such as "enabled", does
  // not switch the renderer.
  const std::vector<Case> cases{
      {"nothing set", std::nullopt, {}, base},
      {"env yes, blanks and capitals", std::nullopt, {{sw, "  YES \n"}}, with({"--software-renderer"})},
      {"env 1", std::nullopt, {{sw, "1"}}, with({"--software-renderer"})},
      {"env on", std::nullopt, {{sw, "On"}}, with({"--software-renderer"})},
      {"env true", std::nullopt, {{sw, "true"}}, with({"--software-renderer"})},
      {"env no", std::nullopt, {{sw, "no"}}, base},
      {"env enabled is not a yes", std::nullopt, {{sw, "enabled"}}, base},
      {"explicit no beats env", false, {{sw, "yes"}}, base},
      {"explicit yes", true, {}, with({"--software-renderer"})},
      {"decoder version trimmed", std::nullopt, {{version, " 8.0 "}}, with({"--decoder-version", "8.0"})},
      {"decoder version default", std::nullopt, {{version, "DEFAULT"}}, base},
      {"decoder version blank", std::nullopt, {{version, "   "}}, base},
      {"both, flag first", true, {{version, "7"}}, with({"--software-renderer", "--decoder-version", "7"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_apple_raw_probe_command("/p/a.dng", "/opt/probe", "/tmp/x/linear", c.software_renderer,
                                            environment_of(c.environment)),
              c.expected);
  }
}

TEST(AppleRawHelperFailure, DetailsCarryTheHelpersMessageAndCode) {
  // Appears in the expected text just once, in the case where the helper printed nothing and the
  // command line has to serve as the details.
  const Strings argv{"/opt/probe", "--input", "a.dng"};
  struct Case {
    const char* name;
    std::string stdout_text;
    std::string stderr_text;
    // The first source that has text wins: the JSON message and code, then stderr, then stdout,
    // then the command with its exit status.
    std::string details;
    std::optional<std::string> message;
    std::optional<std::string> code;
    std::map<std::string, std::string> diagnostics;
  };
  // Fields are trimmed and joined: " A " and "B" give "A / B", while a blank or null field counts
  // as absent and leaves no separator. Diagnostics become plain text, so true is "true", 2 is "2"
  // and M3 loses its quotes. Output that is not a JSON object falls back to the stream text.
  const std::vector<Case> cases{
      {"stderr only", "", "  crashed\n", "crashed", {}, {}, {}},
      {"plain stdout", "oops\n", "", "oops", {}, {}, {}},
      {"nothing at all", "", "", "/opt/probe --input a.dng exited with status 3", {}, {}, {}},
      {"message and code", R"({"error": " A ", "errorCode": "B"})", "log", "A / B", "A", "B", {}},
      {"code only", R"({"errorCode": "probeFailed"})", "log", "probeFailed", {}, "probeFailed", {}},
      {"message only", R"({"error": "bad"})", "", "bad", "bad", {}, {}},
      {"blank and null are absent", R"({"error": "  ", "errorCode": null})", "log", "log", {}, {}, {}},
      {"not JSON", "{broken", "log", "log", {}, {}, {}},
      {"not an object", R"(["error"])", "log", "log", {}, {}, {}},
      {"diagnostics as text, nulls dropped",
       R"({"error": "x", "diagnostics": {"softwareRenderer": true, "gpu": null, "count": 2, "name": "M3"}})",
       "",
       "x",
       "x",
       {},
       {{"softwareRenderer", "true"}, {"count", "2"}, {"name", "M3"}}},
      {"diagnostics not an object", R"({"error": "x", "diagnostics": [1]})", "", "x", "x", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::ProcessResult result;
    result.exit_code = 3;
    result.stdout_text = c.stdout_text;
    result.stderr_text = c.stderr_text;
    const AppleRawHelperFailure failure = parse_apple_raw_helper_failure(argv, result);
    EXPECT_EQ(failure.details, c.details);
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.diagnostics, c.diagnostics);
  }
}

TEST(AppleRawRetryRule, RetriesOnlyAProbeWithoutOutputImageOnTheGpu) {
  const Strings plain{"/opt/probe", "--input", "a.dng"};
  // The flag in the command blocks the retry, which is what keeps a retry from leading to another
  // one.
  const Strings forced{"/opt/probe", "--input", "a.dng", "--software-renderer"};
  const std::string phrase = "Engine produced no output image.";
  struct Case {
    const char* name;
    Strings argv;
    std::optional<std::string> message;
    std::optional<std::string> code;
    std::map<std::string, std::string> diagnostics;
    bool retry;
  };
  // The rows depart from the first in one respect at a time. The phrase and the diagnostics value
  // ignore case, but the code must match exactly: "ProbeFailed" does not qualify. A reported
  // "false" for softwareRenderer leaves the retry open.
  const std::vector<Case> cases{
      {"the rule", plain, phrase, "probeFailed", {}, true},
      {"phrase in capitals", plain, "PRODUCED NO OUTPUT IMAGE", "probeFailed", {}, true},
      {"gpu diagnostics false", plain, phrase, "probeFailed", {{"softwareRenderer", "false"}}, true},
      {"flag already given", forced, phrase, "probeFailed", {}, false},
      {"other code", plain, phrase, "decodeFailed", {}, false},
      {"code differs in case", plain, phrase, "ProbeFailed", {}, false},
      {"no code", plain, phrase, std::nullopt, {}, false},
      {"other message", plain, "no image at all", "probeFailed", {}, false},
      {"no message", plain, std::nullopt, "probeFailed", {}, false},
      {"already on the software renderer", plain, phrase, "probeFailed", {{"softwareRenderer", "TRUE"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(should_retry_apple_raw_with_software_renderer(c.argv, c.message, c.code, c.diagnostics), c.retry);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Helper lookup

TEST_F(AppleRawTest, HelperLookupTriesTheExplicitPathAloneElseWorkspaceThenPath) {
  const fs::path workspace = dir_ / "workspace";
  const fs::path on_path = dir_ / "bin";
  fs::create_directories(workspace / "binaries");
  fs::create_directories(on_path);
  // The lookup does not run these probes, so default behaviour is enough; they just have to exist
  // as executable files.
  const FakeProbe elsewhere(dir_ / "elsewhere", {});
  fs::create_symlink(elsewhere.path(), dir_ / "link-to-probe");

  ToolLocations locations;
  locations.workspace_root = workspace;
  locations.search_path = on_path.string();

  // Both directories exist but are still empty. Probes are then added from the lowest priority up,
  // so a later result shows the new one winning over the one already there.
  EXPECT_FALSE(resolve_apple_raw_helper(std::nullopt, locations));
  const FakeProbe in_path(on_path, {});
  EXPECT_EQ(resolve_apple_raw_helper(std::nullopt, locations), in_path.path());
  const FakeProbe packaged(workspace / "binaries", {});
  EXPECT_EQ(resolve_apple_raw_helper(std::nullopt, locations), packaged.path());

  // An explicit path: links resolved; a missing one is not found even though others exist.
  EXPECT_EQ(resolve_apple_raw_helper((dir_ / "link-to-probe").string(), locations), fs::canonical(elsewhere.path()));
  EXPECT_FALSE(resolve_apple_raw_helper((dir_ / "missing").string(), locations));
  EXPECT_FALSE(resolve_apple_raw_helper(dir_.string(), locations));  // a directory is no helper
}

// ---------------------------------------------------------------------------------------------------------
// Running the helper

TEST_F(AppleRawTest, LoadsTheExportAndRemovesItsTemporaryDirectory) {
  FakeProbe probe(dir_ / "probe", FakeRun{.stdout_text = success_answer(3, 2), .write_export = true});
  // Rasters take height first, so this is 2 rows of 3 pixels and matches the answer's width 3 and
  // height 2.
  RasterF32 expected(2, 3, 3);
  // Covers zero, a negative value, headroom above 1.0 and 65504, the largest finite half.
  const std::vector<float> values{0.0F, 0.25F, 0.5F,  1.0F, 3.5F, -0.125F, 1024.0F, 65504.0F, 0.001F,
                                  2.0F, 0.75F, 0.06F, 7.0F, 1.5F, 0.0F,    0.5F,    0.5F,     12.25F};
  std::ranges::copy(values, expected.data().begin());
  // An alpha other than 1 would show up in the colours if the loader multiplied or divided by it,
  // or took it for a colour sample.
  probe.set_export(half_export(expected, /*alpha=*/0.5F));

  const AppleRawDecode decode = decode_apple_raw_to_linear_float("/photos/IMG_0001.DNG", probe.path(), settings_with());

  ASSERT_EQ(decode.rgb.height(), 2U);
  ASSERT_EQ(decode.rgb.width(), 3U);
  ASSERT_EQ(decode.rgb.channels(), 3U);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Values such as 0.001 have no exact half, so the expected value goes through the same
    // rounding and can be compared for equality.
    EXPECT_EQ(decode.rgb.data()[i], imaging::half_to_float(imaging::float_to_half(values[i]))) << i;
  }
  EXPECT_EQ(decode.tool_version(), "probe 2.1");
  // The parsed answer is kept with the pixels, so further fields of it stay reachable.
  EXPECT_EQ(decode.helper_result["variants"][0]["imageSize"]["width"], 3);

  ASSERT_EQ(probe.call_count(), 1);
  // The decode chooses the name of its temporary directory, so the test reads it back from the
  // recorded arguments.
  const fs::path temp = probe.temp_dir();
  // The fake records its arguments after the program name.
  const Strings expected_argv =
      build_apple_raw_probe_command("/photos/IMG_0001.DNG", probe.path(), temp / "linear", false, environment_of({}));
  EXPECT_EQ(probe.arguments(1), Strings(expected_argv.begin() + 1, expected_argv.end()));
  EXPECT_TRUE(temp.filename().string().starts_with("glintrove-apple-raw-")) << temp;
  EXPECT_EQ(temp.parent_path(), fs::temp_directory_path());
  EXPECT_EQ(probe.export_listing(1), Strings{"<absent>"});  // the helper creates the export directory
  // The decode is still in scope here, so its pixels do not depend on the export file.
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(AppleRawTest, ToolVersionIsNullUnlessItIsText) {
  for (const std::string& version : {std::string("null"), std::string("3")}) {
    SCOPED_TRACE(version);
    // Both rounds use the same directory; removing it drops the records and the call count of the
    // round before.
    fs::remove_all(dir_);
    FakeProbe probe(dir_ / "probe", FakeRun{.stdout_text = success_answer(1, 1, version), .write_export = true});
    probe.set_export(half_export(RasterF32(1, 1, 3)));
    EXPECT_TRUE(decode_apple_raw_to_linear_float("a.dng", probe.path(), settings_with()).tool_version().is_null());
  }
}

TEST_F(AppleRawTest, NoOutputImageIsRetriedOnceWithTheSoftwareRenderer) {
  // Both runs fail: the message carries both details.
  {
    // The first run leaves a file in the export directory, so the listing of the second call can
    // show whether it was cleaned.
    FakeProbe probe(
        dir_ / "fails", FakeRun{.exit_code = 3, .stdout_text = NO_OUTPUT_IMAGE, .leave_partial = true},
        FakeRun{.exit_code = 4, .stdout_text = R"({"error": "still nothing", "errorCode": "probeFailed"})"});
    // The exit status is that of the retry, 4, and not the first run's 3.
    EXPECT_EQ(decode_failure(probe),
              "Apple RAW helper failed after software-renderer retry (exit 4): initial=RAW engine PRODUCED NO OUTPUT "
              "IMAGE (defaultOutputImageAvailable=false) / probeFailed; retry=still nothing / probeFailed");
    ASSERT_EQ(probe.call_count(), 2);
    Strings first = probe.arguments(1);
    // Adding the flag at the end matches because no decoder version is set; with one, the flag
    // would stand before --decoder-version.
    first.emplace_back("--software-renderer");
    EXPECT_EQ(probe.arguments(2), first);          // the same call with the flag added
    EXPECT_TRUE(probe.export_listing(2).empty());  // emptied and created again before the retry
    EXPECT_FALSE(fs::exists(probe.temp_dir()));
  }
  // The retry succeeds: its export is loaded.
  {
    FakeProbe probe(dir_ / "recovers", FakeRun{.exit_code = 3, .stdout_text = NO_OUTPUT_IMAGE},
                    FakeRun{.stdout_text = success_answer(2, 1), .write_export = true});
    RasterF32 rgb(1, 2, 3);
    // Index 4 is the green sample of the second pixel. 2.5 is exact as a half, so it can be
    // compared without rounding.
    rgb.data()[4] = 2.5F;
    probe.set_export(half_export(rgb));
    const AppleRawDecode decode = decode_apple_raw_to_linear_float("a.dng", probe.path(), settings_with());
    EXPECT_EQ(probe.call_count(), 2);
    EXPECT_EQ(decode.rgb.width(), 2U);
    EXPECT_EQ(decode.rgb.data()[4], 2.5F);
    EXPECT_FALSE(fs::exists(probe.temp_dir()));
  }
}

TEST_F(AppleRawTest, ForcedSoftwareRendererIsNotRetried) {
  // The forced flag makes the fake follow its retry behaviour in the very first call. Both
  // behaviours ask for a retry, so a single recorded call shows that none was made.
  FakeProbe probe(dir_ / "probe", FakeRun{.exit_code = 3, .stdout_text = NO_OUTPUT_IMAGE},
                  FakeRun{.exit_code = 3, .stdout_text = NO_OUTPUT_IMAGE});
  EXPECT_EQ(decode_failure(probe, settings_with({{APPLE_RAW_SOFTWARE_RENDERER_ENV, "yes"}})),
            "Apple RAW helper failed (exit 3): RAW engine PRODUCED NO OUTPUT IMAGE "
            "(defaultOutputImageAvailable=false) / probeFailed");
  ASSERT_EQ(probe.call_count(), 1);
  EXPECT_EQ(probe.arguments(1).back(), "--software-renderer");
}

TEST_F(AppleRawTest, EveryFailureHasItsTextAndLeavesNoExportBehind) {
  // Phrase and code would qualify for a retry; the diagnostics say that the software renderer was
  // already in use although the flag was not given.
  const std::string no_image_on_software =
      R"({"error": "produced no output image", "errorCode": "probeFailed", "diagnostics": {"softwareRenderer": "TRUE"}})";
  // An empty argument gives "variants": [], the case of a list without entries.
  auto answer_with = [](const std::string& first_variant) {
    return R"({"toolVersion": "1", "variants": [)" + first_variant + "]}";
  };
  struct Case {
    const char* name;
    FakeRun run;
    // Reaches the export directory when run.write_export is set; the other cases leave it unused.
    std::string export_bytes;
    // Compared as a prefix, because the malformed JSON case goes on with the parser's own wording.
    std::string expected;
  };
  // An end by signal is reported as its negative number, so SIGKILL gives -9. Eight zero bytes are
  // a complete 1x1 export, so the cases using them fail for their path or dimensions and not for
  // size. A 2x2 image needs 2 * 2 * 8 = 32 bytes. The last row needs 2147483647 * 2147483647 * 8
  // bytes, which is more than 64 bits can hold, so the expected size must not be computed in plain
  // 64-bit arithmetic.
  const std::vector<Case> cases{
      {"one word on stderr",
       {.exit_code = 2, .stderr_text = "segfault\n"},
       "",
       "Apple RAW helper failed (exit 2): segfault"},
      {"JSON error and code",
       {.exit_code = 5, .stdout_text = R"({"error": "A", "errorCode": "B"})", .stderr_text = "noise"},
       "",
       "Apple RAW helper failed (exit 5): A / B"},
      {"already on the software renderer",
       {.exit_code = 3, .stdout_text = no_image_on_software},
       "",
       "Apple RAW helper failed (exit 3): produced no output image / probeFailed"},
      {"killed", {.stderr_text = "dying", .kill_self = true}, "", "Apple RAW helper failed (exit -9): dying"},
      {"malformed JSON", {.stdout_text = "probe finished"}, "", "Apple RAW helper returned malformed JSON: "},
      {"no variants key", {.stdout_text = R"({"toolVersion": "1"})"}, "", "Apple RAW helper returned no variants."},
      {"empty variants", {.stdout_text = answer_with("")}, "", "Apple RAW helper returned no variants."},
      {"not an object", {.stdout_text = "[1, 2]"}, "", "Apple RAW helper returned no variants."},
      {"no export path",
       {.stdout_text = answer_with(R"({"imageSize": {"width": 1, "height": 1}})")},
       "",
       "Apple RAW helper did not produce a linear export file."},
      {"export path is a directory",
       {.stdout_text = answer_with(R"({"linearOutputPath": "@EXPORT@", "imageSize": {"width": 1, "height": 1}})"),
        .write_export = true},
       std::string(8, '\0'),
       "Apple RAW helper did not produce a linear export file."},
      {"export file missing",
       {.stdout_text = answer_with(R"({"linearOutputPath": "@EXPORT@/none", "imageSize": {"width": 1, "height": 1}})")},
       "",
       "Apple RAW helper did not produce a linear export file."},
      {"no image size",
       {.stdout_text = answer_with(R"({"linearOutputPath": "@EXPORT@/linear.rgbaf16"})"), .write_export = true},
       std::string(8, '\0'),
       "Apple RAW helper did not report image dimensions."},
      {"zero height",
       {.stdout_text =
            answer_with(R"({"linearOutputPath": "@EXPORT@/linear.rgbaf16", "imageSize": {"width": 1, "height": 0}})"),
        .write_export = true},
       std::string(8, '\0'),
       "Apple RAW helper did not report image dimensions."},
      {"truncated export",
       {.stdout_text = success_answer(2, 2), .write_export = true},
       std::string(10, '\0'),
       "Apple RAW linear export size mismatch: got 10 bytes, expected 32 for 2x2 RGBA Float16."},
      {"oversized export",
       {.stdout_text = success_answer(2, 2), .write_export = true},
       std::string(1 << 20, '\x3c'),
       "Apple RAW linear export size mismatch: got 1048576 bytes, expected 32 for 2x2 RGBA Float16."},
      {"dimensions beyond any file",
       {.stdout_text = success_answer(2147483647, 2147483647), .write_export = true},
       std::string(32, '\0'),
       "Apple RAW linear export size mismatch: got 32 bytes, expected 36893488113059364872 for "
       "2147483647x2147483647 RGBA Float16."},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory of its own lets the call count of each case start from zero.
    const FakeProbe probe(dir_ / std::to_string(index++), c.run);
    probe.set_export(c.export_bytes);
    const std::string failure = decode_failure(probe);
    EXPECT_THAT(failure, StartsWith(c.expected));
    // None of these answers meets the retry rule, so a second call would be a failure of that
    // rule.
    EXPECT_EQ(probe.call_count(), 1);
    // The temporary directory has to go on each of these error paths, whether the helper failed or
    // its answer was rejected.
    EXPECT_FALSE(fs::exists(probe.temp_dir())) << probe.temp_dir();
  }
}

TEST_F(AppleRawTest, AHelperPastTheTimeLimitIsStoppedWithItsChildren) {
  // First run.
  {
    const FakeProbe probe(dir_ / "first", FakeRun{.sleep = true});
    AppleRawDecodeSettings settings = settings_with();
    // Far below the 30 seconds that the fake sleeps, so the limit is what ends the run. The
    // message drops needless decimals: 1 here, 0.5 for the 500 milliseconds below.
    settings.time_limit = std::chrono::seconds(1);
    EXPECT_EQ(decode_failure(probe, settings), "Apple RAW helper timed out after 1 seconds.");
    // The sleep is a child of the helper's shell, so this holds when the whole process group was
    // stopped and not just the helper.
    EXPECT_TRUE(sleeper_is_gone(probe));
    EXPECT_FALSE(fs::exists(probe.temp_dir()));
  }
  // The retry.
  {
    // The first run fails at once with an answer that calls for a retry, so the limit is reached
    // in the second run and the message has to say so.
    const FakeProbe probe(dir_ / "retry", FakeRun{.exit_code = 3, .stdout_text = NO_OUTPUT_IMAGE},
                          FakeRun{.sleep = true});
    AppleRawDecodeSettings settings = settings_with();
    settings.time_limit = std::chrono::milliseconds(500);
    EXPECT_EQ(decode_failure(probe, settings),
              "Apple RAW helper timed out after 0.5 seconds during software-renderer retry.");
    EXPECT_TRUE(sleeper_is_gone(probe));
    EXPECT_FALSE(fs::exists(probe.temp_dir()));
  }
}

TEST_F(AppleRawTest, AMissingHelperIsNotFoundAndAnUnstartableOneIsUnexpected) {
  // Not even the parent directory exists. The helper is reported as not found, which is a
  // PipelineError, unlike the case below.
  const fs::path missing = dir_ / "no" / "glintrove_apple_raw_probe";
  EXPECT_EQ(glintrove::testing::failure_text<PipelineError>(
                [&] { (void)decode_apple_raw_to_linear_float("a.dng", missing, settings_with()); }),
            "Apple RAW helper not found: " + missing.string());

  // A complete fake that then loses its execute permission: it passes as an existing file and
  // fails when it is started.
  const FakeProbe probe(dir_ / "probe", {});
  ::chmod(probe.path().c_str(), 0644);
  // An unstartable helper is not a pipeline failure.
  (void)glintrove::testing::failure_text_other_than<PipelineError, std::runtime_error>(
      [&] { (void)decode_apple_raw_to_linear_float("a.dng", probe.path(), settings_with()); });
}

// ---------------------------------------------------------------------------------------------------------
// Alignment copy, orientation, alignment and normalization

TEST(AppleRawAlignmentCopy, ClampsAndTruncates) {
  RasterF32 rgb(1, 3, 3);
  const std::vector<float> in{-0.5F, 0.0F, 0.5F, 1.0F, 3.5F, std::nanf(""), INFINITY, 0.25F, 0.99999F};
  std::ranges::copy(in, rgb.data().begin());
  const RasterU16 copy = apple_raw_float_to_rgb16(rgb);
  // The value is clamped to 0..1, multiplied by 65535 and cut, not rounded: 0.5 gives 32767.5 and
  // so 32767, 0.25 gives 16383.75 and so 16383. NaN becomes 0 and infinity the maximum.
  const std::vector<std::uint16_t> expected{0, 0, 32767, 65535, 65535, 0, 65535, 16383, 65534};
  EXPECT_EQ(std::vector<std::uint16_t>(copy.data().begin(), copy.data().end()), expected);
  EXPECT_EQ(rgb.data()[4], 3.5F);  // the float data is untouched
}

// Pairs from the fixture generator; the Apple RAW rendering is the upright scene itself, in scene units,
// so its sky lies well above 1.0.
class AppleRawOrientation : public AppleRawTest {
 protected:
  struct Pair {
    fixturegen::FixtureTruth truth;
    RasterF32 upright;
  };
  // The plan is taken by value, so its orientation and quality can be overwritten while other
  // settings of the caller, such as the margins, stay.
  Pair make(const std::string& stem, int jpeg_orientation, fixturegen::FixturePlan pair_plan = {}) {
    pair_plan.jpeg_orientation = jpeg_orientation;
    pair_plan.jpeg_quality = 95;
    // The pair has to be written first, because the size of the upright rendering is read from the
    // truth it returns.
    Pair p{fixturegen::write_fixture_pair(dir_, stem, pair_plan), {}};
    p.upright = fixturegen::render_scene_linear(p.truth.upright_width, p.truth.upright_height,
                                                fixturegen::effective_scene(pair_plan));
    return p;
  }
};

// Shapes are compared first, since 2x3 and 3x2 rasters hold the same number of samples. The
// samples must be exactly equal, and a NaN would count as different.
bool same_samples(const RasterF32& a, const RasterF32& b) {
  return a.height() == b.height() && a.width() == b.width() && a.channels() == b.channels() &&
         std::ranges::equal(a.data(), b.data());
}

TEST_F(AppleRawOrientation, UprightRenderingIsTurnedBackOntoEveryStoredRaster) {
  // Goes through the eight values of the orientation tag; 1 means that the raster is already
  // upright.
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    Pair p = make("o" + std::to_string(o), o);
    // What the pipeline must end up with: the upright scene turned back, cut at the JPEG's place.
    const RasterF32 turned = apply_orientation_to_rgb_linear(p.upright.clone(), inverse_orientation_value(o));
    // The crop position is given in the turned raster, so the turn has to come before the cut.
    const RasterF32 expected = crop_raster(turned, p.truth.aligned_crop_left, p.truth.aligned_crop_top,
                                           p.truth.jpeg_width, p.truth.jpeg_height);

    // Gives the upright raster away, which is why the expected result was computed from a clone
    // beforehand.
    const AlignmentResult result = prepare_aligned_inputs_apple_raw(std::move(p.upright), p.truth.jpeg_path);

    if (o == 1) {
      EXPECT_TRUE(result.warnings.empty());
    } else {
      EXPECT_EQ(result.warnings, Strings{"Applied inverse JPEG orientation tag " + std::to_string(o) +
                                         " to Apple RAW output to match the JPEG raster orientation."});
    }
    EXPECT_EQ(result.crop.left, p.truth.aligned_crop_left);
    EXPECT_EQ(result.crop.top, p.truth.aligned_crop_top);
    EXPECT_EQ(result.crop.original_width, p.truth.aligned_width);
    EXPECT_EQ(result.crop.original_height, p.truth.aligned_height);
    // Either method is accepted; the test fixes the position found and not the way to it.
    EXPECT_TRUE(result.crop.method == AlignMethod::content_aligned_crop ||
                result.crop.method == AlignMethod::centered_crop)
        << choice_name(result.crop.method);
    // Stops the test when there is no score, since the next line dereferences it.
    ASSERT_TRUE(result.crop.score);
    EXPECT_GT(*result.crop.score, 0.5);
    EXPECT_TRUE(std::holds_alternative<imaging::RasterF32>(result.rendering));
    // std::get throws if the SDR side holds another type, so this line checks the type along with
    // the width.
    EXPECT_EQ(static_cast<int>(std::get<imaging::RasterF32>(result.sdr).width()), p.truth.jpeg_width);
    // The float data is cropped as it is: headroom above 1.0 is kept.
    EXPECT_TRUE(same_samples(result.rgb_float(), expected));
    // The 16-bit alignment copy ends at 1.0, so a result taken from it and not from the float data
    // would fail here.
    EXPECT_GT(*std::ranges::max_element(result.rgb_float().data()), 2.0F);
  }
}

TEST_F(AppleRawOrientation, MirroredTagOverAnAlreadyMatchingRenderingKeepsItUnturned) {
  // The rendering already lies as the JPEG's raster (as if the engine had not turned it upright): the
  // turn by the tag would mirror it away, so the tie of shapes is decided for the unturned one.
  for (int o : {2, 3, 4}) {
    SCOPED_TRACE(o);
    Pair p = make("o" + std::to_string(o), o);
    // Tags 2, 3 and 4 keep width and height, so the size fits with and without the turn and the
    // content has to decide. Tags 5 to 8 swap the sides.
    RasterF32 stored = apply_orientation_to_rgb_linear(p.upright.clone(), inverse_orientation_value(o));
    const AlignmentResult result = prepare_aligned_inputs_apple_raw(std::move(stored), p.truth.jpeg_path);
    // No warning means that no turn was applied; the crop position then has to match without one.
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_EQ(result.crop.left, p.truth.aligned_crop_left);
    EXPECT_EQ(result.crop.top, p.truth.aligned_crop_top);
  }
}

TEST_F(AppleRawOrientation, ExactSizeNeedsNoSearchAndTooSmallFails) {
  fixturegen::FixturePlan pair_plan;
  // Without margins the rendering is as large as the JPEG, which leaves nothing to crop.
  pair_plan.margins = {0, 0, 0, 0};
  Pair exact = make("exact", 3, pair_plan);
  // Tag 3 is a half turn and its own inverse, so it can be passed directly.
  const RasterF32 expected = apply_orientation_to_rgb_linear(exact.upright.clone(), 3);
  const AlignmentResult result = prepare_aligned_inputs_apple_raw(std::move(exact.upright), exact.truth.jpeg_path);
  EXPECT_EQ(result.crop.method, AlignMethod::none);
  EXPECT_FALSE(result.crop.score);
  // The single warning is about the turn, which is needed even when no crop is.
  EXPECT_EQ(result.warnings.size(), 1U);
  EXPECT_TRUE(same_samples(result.rgb_float(), expected));

  Pair small = make("small", 6);
  // Smaller than the JPEG raster. The message gives 100x80, the size as handed in, although tag 6
  // swaps the sides.
  RasterF32 tiny = crop_raster(small.upright, 0, 0, 100, 80);
  EXPECT_EQ(glintrove::testing::failure_text<PipelineError>(
                [&] { (void)prepare_aligned_inputs_apple_raw(std::move(tiny), small.truth.jpeg_path); }),
            "Dimension mismatch after decode: RAW produced 100x80, JPEG raster is " +
                std::to_string(small.truth.jpeg_width) + "x" + std::to_string(small.truth.jpeg_height) + ".");
}

TEST(AppleRawNormalization, StartsFromUnityAndKeepsHeadroom) {
  // A JPEG of midtone greys and a rendering one EV brighter with highlights up to 3.5.
  RasterF32 jpeg(40, 40, 3);
  RasterF32 hdr(40, 40, 3);
  for (std::size_t y = 0; y < 40; ++y) {
    for (std::size_t x = 0; x < 40; ++x) {
      // Gives greys from 0.05 to 0.34. The rendering gets twice the value, which is one EV
      // brighter.
      const float v = 0.05F + 0.01F * static_cast<float>((x + y) % 30);
      for (std::size_t c = 0; c < 3; ++c) {
        jpeg.at(y, x, c) = v;
        hdr.at(y, x, c) = 2.0F * v;
      }
    }
  }
  jpeg.at(0, 0, 0) = 1.0F;
  // A single highlight sample among the greys. It must not move the midtone offset, and it serves
  // below as the one value above 1.0.
  hdr.at(0, 0, 0) = 3.5F;

  const NormalizationResult result = compute_normalization_result_apple_raw(hdr, jpeg);
  EXPECT_EQ(result.baseline_exposure_scale, 1.0);
  // log2(2v / v) is 1, and the final scale is the baseline 1.0 times 2 to the power of -1, so 0.5.
  EXPECT_NEAR(result.midtone_offset_ev, 1.0, 1e-5);
  EXPECT_NEAR(result.final_exposure_scale, 0.5, 1e-5);
  EXPECT_GT(result.midtone_sample_count, 0);
  EXPECT_TRUE(result.warnings.empty());

  const DecodeArtifacts artifacts = normalize_apple_raw_float(hdr, 0.5);
  // 3.5 * 0.5 = 1.75 stays in the data even though it is above 1.0. It is also the one sample
  // counted as clipped, because the others reach 0.34 at most.
  EXPECT_EQ(artifacts.rgb_linear.at(0, 0, 0), 1.75F);
  EXPECT_EQ(artifacts.preclip_channel_max[0], 1.75);
  EXPECT_EQ(artifacts.clipped_sample_count, 1);
  EXPECT_EQ(hdr.at(0, 0, 0), 3.5F);  // the aligned rendering is not changed

  // A black JPEG offers no midtones to compare. The offset stays 0, the scale stays at unity, and
  // a warning takes the place of an error.
  const NormalizationResult black = compute_normalization_result_apple_raw(hdr, RasterF32(40, 40, 3));
  EXPECT_EQ(black.midtone_offset_ev, 0.0);
  EXPECT_EQ(black.midtone_sample_count, 0);
  EXPECT_EQ(black.final_exposure_scale, 1.0);
  EXPECT_EQ(black.warnings,
            Strings{"Midtone normalization could not find valid samples; falling back to unity scaling."});
}

TEST_F(AppleRawOrientation, DecodeAlignAndNormalizeThroughTheHelper) {
  // Tag 6 is a quarter turn, so a mix-up of width and height anywhere between the export and the
  // crop would show.
  Pair p = make("portrait", 6);
  FakeProbe probe(dir_ / "probe", FakeRun{.stdout_text = success_answer(p.truth.upright_width, p.truth.upright_height),
                                          .write_export = true});
  // Half floats round the samples, so this test checks positions, sizes and the offset but not
  // exact pixel values.
  probe.set_export(half_export(p.upright));

  const AppleRawPrepared prepared =
      decode_and_align_apple_raw(p.truth.dng_path, p.truth.jpeg_path, probe.path(), settings_with());

  EXPECT_EQ(prepared.helper_version, "probe 2.1");
  EXPECT_EQ(
      prepared.alignment.warnings,
      Strings{"Applied inverse JPEG orientation tag 6 to Apple RAW output to match the JPEG raster orientation."});
  EXPECT_EQ(prepared.alignment.crop.left, p.truth.aligned_crop_left);
  EXPECT_EQ(prepared.alignment.crop.top, p.truth.aligned_crop_top);
  EXPECT_EQ(static_cast<int>(prepared.alignment.rgb_float().width()), p.truth.jpeg_width);
  EXPECT_EQ(prepared.normalization.baseline_exposure_scale, 1.0);
  // The rendering is the scene; the JPEG shows it scaled by jpeg_scale.
  EXPECT_NEAR(prepared.normalization.midtone_offset_ev, -std::log2(p.truth.jpeg_scale), 0.05);
  // A handful of pixels could meet the tolerance by chance; the lower bound makes sure the offset
  // rests on a large part of the picture.
  EXPECT_GT(prepared.normalization.midtone_sample_count, 1000);
  EXPECT_FALSE(fs::exists(probe.temp_dir()));
}

}  // namespace
}  // namespace glintrove::pipeline
