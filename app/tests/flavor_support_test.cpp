/*
 * Tests how the backend decides whether Apple Native output is available, and why not when it is
 * not. The decision runs in steps: a version command gives the macOS version, the helper program
 * is looked up under the resources folder, and on a new enough system the helper is run and its
 * JSON answer read. The tests replace the version command through `FlavorSupportProbe` and the
 * helper with small shell scripts in a temporary folder, so they need a POSIX shell but no Mac.
 * Marker files written by those scripts show whether a program was started at all.
 */
#include "glintrove/app/runner/flavor_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "glintrove/app/lib/command_table.h"
#include "glintrove/testing/temp_dir.h"
#include "test_app_handle.h"

namespace glintrove::app {
namespace {

using ::testing::StartsWith;

using glintrove::testing::TempDir;
using testing::TestAppHandle;

// A version command that just prints `version`, so the host appears to run that macOS release.
FlavorSupportProbe macos(const std::string& version) { return FlavorSupportProbe{{"/bin/echo", version}}; }

// Installs a fake helper program (a shell script) under `dir`, executable.
std::filesystem::path install_helper(const std::filesystem::path& dir, const std::string& script) {
  std::filesystem::create_directories(dir);
  auto path = dir / APPLE_NATIVE_HELPER_NAME;
  TempDir::write_to(path, "#!/bin/sh\n" + script + "\n");
  // A newly written file normally has no execute bit, and without one the helper would be found
  // but could not be launched.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(FlavorSupport, WithoutSwVersTheHostIsUnsupported) {
  TempDir resources;
  TestAppHandle handle(resources.path(), resources.path() / "data");
  // Dispatch takes no probe, so this answer depends on the machine running the test: one that
  // reports a macOS version would not give the null `macosVersion` expected below.
  auto answer = command_table().dispatch(handle, "output_flavor_support", Json::object());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Comparing the dumped text fixes the order of the members too, and shows that absent values are
  // written as null, not left out.
  EXPECT_EQ(answer->dump(),
            R"({"appleNativeHostSupported":false,"appleNativeHelperFound":false,"appleNativeInspectReady":false,)"
            R"("appleNativeWriteReady":false,"appleNativeReason":"Apple Native export requires macOS 15 or later.",)"
            R"("appleNativeHelperVersion":null,"appleNativeHelperPath":null,"macosVersion":null})");
}

TEST(FlavorSupport, ReadsTheMajorVersion) {
  // The part before the first dot decides, and 15 is the lowest accepted. A leading plus sign is
  // allowed, and the dot may be missing.
  for (const char* yes : {"15.0", "15", "26.1", "+15.2"}) EXPECT_TRUE(is_supported_macos_version(yes)) << yes;
  // The major part must be a whole number: `15a` and the empty part of `.15` are refused.
  // 4294967296 is 2^32, one more than an unsigned 32-bit value can hold, and is refused although
  // it is larger than 15.
  for (const char* no : {"14.6.1", "", "abc", "15a.1", "4294967296", "-15", ".15"}) {
    EXPECT_FALSE(is_supported_macos_version(no)) << no;
  }
}

TEST(FlavorSupport, VersionCommandOutcomes) {
  TempDir resources;
  TestAppHandle handle(resources.path(), resources.path() / "data");
  auto trimmed = output_flavor_support(handle, FlavorSupportProbe{{"/bin/sh", "-c", "printf '  15.1\\n'"}});
  EXPECT_EQ(trimmed.macos_version, "15.1");
  EXPECT_TRUE(trimmed.apple_native_host_supported);
  // The version is good and no helper has been installed, so the reason moves on from the system
  // to the missing helper.
  EXPECT_EQ(trimmed.apple_native_reason, "Apple Native helper is not bundled in this build yet.");

  // Three ways to get no version: success without output, output from a command that then fails,
  // and a program that does not exist. The second shows that a printed `15.0` does not count when
  // the exit status is 1.
  for (const auto& probe :
       {FlavorSupportProbe{{"/bin/true"}}, FlavorSupportProbe{{"/bin/sh", "-c", "echo 15.0; exit 1"}},
        FlavorSupportProbe{{"/nonexistent/sw_vers"}}}) {
    auto support = output_flavor_support(handle, probe);
    EXPECT_FALSE(support.macos_version.has_value());
    EXPECT_FALSE(support.apple_native_host_supported);
    EXPECT_EQ(support.apple_native_reason, "Apple Native export requires macOS 15 or later.");
  }
}

TEST(FlavorSupport, OnAnOldMacTheHelperIsFoundButNotStarted) {
  TempDir resources;
  const auto marker = resources.path() / "started";
  // The helper leaves a marker when run, which makes a start visible from outside.
  const auto helper = install_helper(resources.path() / "binaries", "touch '" + marker.string() + "'");
  TestAppHandle handle(resources.path(), resources.path() / "data");
  auto support = output_flavor_support(handle, macos("14.6.1"));
  EXPECT_FALSE(support.apple_native_host_supported);
  EXPECT_TRUE(support.apple_native_helper_found);
  EXPECT_EQ(support.apple_native_helper_path, helper.string());
  EXPECT_FALSE(support.apple_native_helper_version.has_value());
  EXPECT_EQ(support.apple_native_reason, "Apple Native export requires macOS 15 or later.");
  EXPECT_EQ(support.macos_version, "14.6.1");
  // The version check comes before the helper is launched: the path is reported, but the script
  // never ran, which is also why its version is empty.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(FlavorSupport, HelperSearchOrder) {
  TempDir resources;
  TestAppHandle handle(resources.path(), resources.path() / "data");
  EXPECT_FALSE(resolve_apple_native_helper(handle).has_value());
  // Helpers are added from the lowest priority to the highest and the earlier ones stay in place,
  // so each new answer proves that its folder wins over those before. In the reverse order the
  // later installs would change nothing.
  install_helper(resources.path(), "exit 0");
  EXPECT_EQ(resolve_apple_native_helper(handle), resources.path() / APPLE_NATIVE_HELPER_NAME);
  install_helper(resources.path() / "binaries", "exit 0");
  EXPECT_EQ(resolve_apple_native_helper(handle), resources.path() / "binaries" / APPLE_NATIVE_HELPER_NAME);
  const auto up = install_helper(resources.path() / "_up_" / "binaries", "exit 0");
  EXPECT_EQ(resolve_apple_native_helper(handle), up);
  // A folder of that name is not a program; the probe is searched by its own name.
  std::filesystem::create_directories(resources.path() / "binaries" / APPLE_RAW_PROBE_NAME);
  EXPECT_FALSE(resolve_apple_raw_probe(handle).has_value());
}

TEST(FlavorSupport, CapabilitiesAnswers) {
  struct Case {
    std::string name;
    std::string script;
    bool inspect_ready;
    bool write_ready;
    std::optional<std::string> version;
    std::string reason;  // "" for none; "{path}" stands for the helper's path
  };
  const std::string caps =
      R"(echo '{"toolVersion":"0.3","inspectReady":true,"writeReady":%s,"supportsIsoGainMap":%s,"supportsHdrGainMap":%s}')";
  const auto fill = [&](const char* write, const char* iso, const char* hdr) {
    std::string s = caps;
    // Each pass fills the first `%s` still left, so the values go in as write, ISO, HDR.
    // `fill("true", "false", "true")` gives a helper that can write but supports only HDR gain
    // maps.
    for (const char* v : {write, iso, hdr}) s.replace(s.find("%s"), 2, v);
    return s;
  };
  // Write readiness takes both `writeReady` and ISO gain map support, so "hdr only" is not ready.
  // `inspectReady` alone is not enough either: with no gain map kind supported, inspection is
  // expected to be off. An answer without `toolVersion` is rejected whole, even though its flags
  // are all true.
  const std::vector<Case> cases = {
      {"write ready", fill("true", "true", "false"), true, true, "0.3", ""},
      {"hdr only", fill("true", "false", "true"), true, false, "0.3",
       "Apple Native helper scaffold is present, but write support is not implemented yet."},
      {"no gain maps", fill("false", "false", "false"), false, false, "0.3",
       "Apple Native helper scaffold is present, but write support is not implemented yet."},
      {"upper-case spellings",
       R"(echo '{"toolVersion":"1","inspectReady":true,"writeReady":true,"supportsISOGainMap":true,"supportsHDRGainMap":false}')",
       true, true, "1", ""},
      {"no toolVersion",
       R"(echo '{"inspectReady":true,"writeReady":true,"supportsIsoGainMap":true,"supportsHdrGainMap":true}')", false,
       false, std::nullopt, "Apple Native helper at {path} returned invalid JSON: missing field `toolVersion`"},
      {"not json", "echo nope", false, false, std::nullopt, "Apple Native helper at {path} returned invalid JSON: "},
      {"silent failure", "exit 3", false, false, std::nullopt, "Apple Native helper at {path} exited with status 3."},
      {"failure with stderr", "echo '  cannot load framework ' >&2; exit 1", false, false, std::nullopt,
       "Apple Native helper at {path} failed: cannot load framework"},
      {"killed", "kill -9 $$", false, false, std::nullopt,
       "Apple Native helper at {path} exited with status signal 9."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir resources;
    const auto helper = install_helper(resources.path() / "binaries", c.script);
    TestAppHandle handle(resources.path(), resources.path() / "data");
    auto support = output_flavor_support(handle, macos("15.0"));
    EXPECT_TRUE(support.apple_native_host_supported);
    EXPECT_TRUE(support.apple_native_helper_found);
    EXPECT_EQ(support.apple_native_inspect_ready, c.inspect_ready);
    EXPECT_EQ(support.apple_native_write_ready, c.write_ready);
    EXPECT_EQ(support.apple_native_helper_version, c.version);
    std::string reason = c.reason;
    // The helper's path is known only after the install, so the 6 characters of `{path}` are
    // replaced here.
    if (auto at = reason.find("{path}"); at != std::string::npos) reason.replace(at, 6, helper.string());
    // An empty prefix would match any text, so "no reason" needs its own check.
    if (reason.empty()) {
      EXPECT_FALSE(support.apple_native_reason.has_value());
    } else {
      ASSERT_TRUE(support.apple_native_reason.has_value());
      // Only the start is compared, because the JSON parser's own message follows "invalid JSON:
      // ".
      EXPECT_THAT(*support.apple_native_reason, StartsWith(reason));
    }
  }
}

TEST(FlavorSupport, AHelperThatCannotStartGivesTheLaunchReason) {
  TempDir resources;
  const auto helper = install_helper(resources.path() / "binaries", "exit 0");
  // With no execute bit at all the system refuses to run the file, even for root, while the search
  // still finds it.
  std::filesystem::permissions(helper, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  TestAppHandle handle(resources.path(), resources.path() / "data");
  auto support = output_flavor_support(handle, macos("15.0"));
  ASSERT_TRUE(support.apple_native_reason.has_value());
  EXPECT_THAT(*support.apple_native_reason,
              StartsWith("Could not launch the Apple Native helper at " + helper.string() + ": "));
  EXPECT_FALSE(support.apple_native_write_ready);
}

TEST(FlavorSupport, OnlyAppleNativeRequestsAreRefused) {
  TempDir resources;
  TestAppHandle handle(resources.path(), resources.path() / "data");
  const auto marker = resources.path() / "probed";
  // The version command itself leaves the marker, then prints a version that is too old.
  const FlavorSupportProbe recording{{"/bin/sh", "-c", "touch '" + marker.string() + "'; echo 14.6"}};
  for (auto flavor : {OutputFlavor::ultra_hdr, OutputFlavor::web_hdr, OutputFlavor::apple_friendly}) {
    EXPECT_TRUE(ensure_requested_output_flavor_supported(handle, flavor, recording).has_value());
  }
  // The other flavors are allowed without asking for the version, so they do not pay for starting
  // a process.
  EXPECT_FALSE(std::filesystem::exists(marker));

  auto refused = ensure_requested_output_flavor_supported(handle, OutputFlavor::apple_native, recording);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Apple Native export requires macOS 15 or later.");
  EXPECT_TRUE(std::filesystem::exists(marker));

  install_helper(
      resources.path() / "binaries",
      R"(echo '{"toolVersion":"1","inspectReady":true,"writeReady":true,"supportsIsoGainMap":true,"supportsHdrGainMap":true}')");
  // With a capable helper installed and version 15.0 the same request passes, so the refusal above
  // came from the host and not from the flavor as such.
  EXPECT_TRUE(ensure_requested_output_flavor_supported(handle, OutputFlavor::apple_native, macos("15.0")).has_value());
}

}  // namespace
}  // namespace glintrove::app
