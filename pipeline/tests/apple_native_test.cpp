/*
 * Runs the Apple Native write and inspect calls against small shell scripts that play the helper,
 * and checks the parsed answer or the text of the PipelineError. A test puts a script named helper
 * into a TempDir and passes that path to the call; the script has to be there first, and rewriting
 * the same path changes the behaviour between cases. Further tests feed inspect answers through
 * validate_output into a report and on to ensure_validation_passes, check the sorted text form of
 * an answer, and look the helper up through ToolLocations.
 */
#include "glintrove/pipeline/apple_native.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crafted_jpegs.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/pipeline/validate.h"
#include "glintrove/testing/failure_text.h"

namespace glintrove::pipeline {
namespace {

using namespace testing;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fake helpers that follow the helper's command-line contract.
constexpr const char* KEEPING_WRITER = R"(
[ "$1" = write ] && [ "$2" = --base ] && [ "$4" = --aux-source ] && [ "$6" = --output ] || { echo "usage" >&2; exit 64; }
[ -f "$5" ] || { echo '{"ok": false, "error": "aux source missing"}'; exit 0; }
cp "$3" "$7" && echo '{"ok": true, "output": "'"$7"'"}')";

// The script's guard fixes the positions: $3 is the base, $5 the aux source, $7 the output. A
// changed argument order ends in exit 64 and the call throws.
TEST(AppleNativeWriter, KeepingWriterCopiesTheBaseAndAnswersOk) {
  TempDir dir;
  write_script(dir / "helper", KEEPING_WRITER);
  const Bytes base = gradient_jpeg(16, 16);
  write_all(dir / "sooc.jpg", base);
  write_all(dir / "aux.jpg", gainmap_image());
  const auto answer = write_apple_native_output(dir / "helper", dir / "sooc.jpg", dir / "aux.jpg", dir / "out.jpg");
  // at() throws on a missing key, so an answer without "ok" or "output" fails the test instead of
  // being compared with null.
  EXPECT_EQ(answer.at("ok"), true);
  EXPECT_EQ(answer.at("output"), (dir / "out.jpg").string());
  EXPECT_EQ(read_all(dir / "out.jpg"), base);
  // The contract's arguments in their order: a missing aux source is the helper's reported failure.
  expect_pipeline_error(
      [&] { (void)write_apple_native_output(dir / "helper", dir / "sooc.jpg", dir / "none.jpg", dir / "out.jpg"); },
      "Apple Native writer reported failure: aux source missing");
}

TEST(AppleNativeWriter, EveryFailureHasItsText) {
  struct Case {
    const char* name;
    std::string script;
    // Full text expected from the write call; the text for inspect is derived from it below.
    std::string writer_message;
  };
  // A nonzero exit outranks the answer: the first row prints "ok": true and still fails, with the
  // trimmed stderr as its text, and stdout steps in when stderr is empty. The last five rows exit
  // with 0 and show that "ok" set to 0, "", null or left out counts as failure, and that an empty
  // or absent "error" becomes "unknown error".
  const Case cases[] = {
      {"exit 2 with stderr", "echo '  disk is full  ' >&2; echo '{\"ok\": true}'; exit 2",
       "Apple Native writer failed: disk is full"},
      {"exit 3 with stdout only", "echo '  partial  '; exit 3", "Apple Native writer failed: partial"},
      {"not an object", "echo '[1, 2]'",
       "Apple Native writer returned invalid JSON: expected a JSON object\nstdout:\n[1, 2]\n"},
      {"ok false without error", "echo '{\"ok\": false}'", "Apple Native writer reported failure: unknown error"},
      {"ok missing", "echo '{\"error\": \"no permission\"}'", "Apple Native writer reported failure: no permission"},
      {"ok zero", "echo '{\"ok\": 0, \"error\": \"\"}'", "Apple Native writer reported failure: unknown error"},
      {"ok empty text", "echo '{\"ok\": \"\", \"error\": \"bad\"}'", "Apple Native writer reported failure: bad"},
      {"ok null", "echo '{\"ok\": null}'", "Apple Native writer reported failure: unknown error"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripts ignore their arguments, so one script serves both commands and the image files
    // need not exist.
    write_script(dir / "helper", c.script);
    expect_pipeline_error(
        [&] { (void)write_apple_native_output(dir / "helper", dir / "a.jpg", dir / "b.jpg", dir / "c.jpg"); },
        c.writer_message);
    // The two calls differ by one word. "writer" has 6 letters and its first occurrence is the one
    // in the prefix: "Apple Native writer failed: partial" becomes "Apple Native inspect failed:
    // partial". A message without that word would make replace() throw.
    std::string inspect_message = c.writer_message;
    inspect_message.replace(inspect_message.find("writer"), 6, "inspect");
    expect_pipeline_error([&] { (void)inspect_apple_native_output(dir / "helper", dir / "a.jpg"); }, inspect_message);
  }
}

TEST(AppleNativeWriter, PlainTextAnswerIsInvalidJsonFollowedByTheOutput) {
  TempDir dir;
  write_script(dir / "helper", "echo 'hello from helper'");
  for (const auto& [call, what] : {std::pair{0, "writer"}, std::pair{1, "inspect"}}) {
    // The init-capture gives the lambda a plain copy of call, because not all compilers accept a
    // structured binding captured by reference.
    const std::string text = glintrove::testing::failure_text<PipelineError>([&, call = call] {
      if (call == 0) {
        (void)write_apple_native_output(dir / "helper", dir / "a.jpg", dir / "b.jpg", dir / "c.jpg");
      } else {
        (void)inspect_apple_native_output(dir / "helper", dir / "a.jpg");
      }
    });
    // The middle of the text is the JSON library's own wording, so the test fixes just the start
    // and the end.
    EXPECT_THAT(
        text, StartsWith(std::string("Apple Native ") + what + " returned invalid JSON: [json.exception.parse_error"));
    EXPECT_THAT(text, EndsWith("\nstdout:\nhello from helper\n"));
  }
}

TEST(AppleNativeWriter, SilentFailureNamesTheCommandAndStatus) {
  TempDir dir;
  write_script(dir / "helper", "exit 5");
  // With both streams silent there is nothing of the helper's to quote; the exit status has to
  // appear instead.
  EXPECT_THAT(glintrove::testing::failure_text<PipelineError>([&] {
                (void)write_apple_native_output(dir / "helper", dir / "a.jpg", dir / "b.jpg", dir / "c.jpg");
              }),
              AllOf(StartsWith("Apple Native writer failed: "), HasSubstr("5")));
}

TEST(AppleNativeWriter, HelperThatCannotStartIsNoPipelineFailure) {
  TempDir dir;
  // The file exists, so what fails is the start of the process. That must surface as a
  // runtime_error that is not a PipelineError.
  write_all(dir / "helper", text_bytes("not executable"));
  (void)glintrove::testing::failure_text_other_than<PipelineError, std::runtime_error>(
      [&] { (void)inspect_apple_native_output(dir / "helper", dir / "a.jpg"); });
}

TEST(AppleNativeValidation, InspectAnswerFillsTheAppleFields) {
  struct Case {
    const char* answer;
    const char* aux;
    bool ok;
  };
  // The third row leaves out isoGainMapPresent, which then counts as false. The fourth shows that
  // "ok": true is not enough: with neither gain map present the probe fails.
  const Case cases[] = {
      {R"({"ok": true, "isoGainMapPresent": true, "hdrGainMapPresent": true})", "both", true},
      {R"({"ok": true, "isoGainMapPresent": true, "hdrGainMapPresent": false})", "isoGainMap", true},
      {R"({"ok": true, "hdrGainMapPresent": true})", "hdrGainMap", true},
      {R"({"ok": true, "isoGainMapPresent": false, "hdrGainMapPresent": false})", "none", false},
  };
  TempDir dir;
  write_script(dir / "binaries/ultrahdr_app", "echo 'probe must not run for apple-native' >&2; exit 1");
  // The output has the gain-map signals but no container; MPF only as bytes.
  write_all(dir / "out.jpg", gainmap_jpeg(gradient_jpeg(16, 16), gainmap_image()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The script answers when called as "inspect --input <out.jpg>" and exits with 64 otherwise.
    // The answer sits in single shell quotes, so it must not contain one.
    write_script(dir / "helper", std::string("[ \"$1 $2 $3\" = \"inspect --input ") + (dir / "out.jpg").string() +
                                     "\" ] || exit 64\necho '" + c.answer + "'");
    const auto report = validate_output(dir / "out.jpg", dir / "gainmap.jpg", OutputFlavor::apple_native, std::nullopt,
                                        dir / "helper", ToolLocations{dir.path(), ""});
    EXPECT_EQ(report.apple_aux_type_present, c.aux);
    EXPECT_EQ(report.apple_native_probe_ok, c.ok);
    EXPECT_EQ(report.mpf_version, "MPF");
    EXPECT_FALSE(report.number_of_images.has_value());
    // This flavor does not depend on the decode probe: the flag is false in these cases, yet the
    // report passes below whenever a gain map was announced.
    EXPECT_FALSE(report.decode_probe_ok);
    EXPECT_EQ(report.hdrgm_version, "present");
    EXPECT_FALSE(std::filesystem::exists(dir / "gainmap.jpg"));
    if (c.ok) {
      EXPECT_NO_THROW(ensure_validation_passes(report, OutputFlavor::apple_native, std::nullopt));
    } else {
      EXPECT_THROW(ensure_validation_passes(report, OutputFlavor::apple_native, std::nullopt), PipelineError);
    }
  }
}

TEST(AppleNativeValidation, ProbeOutputIsTheAnswerWithSortedKeys) {
  // Keys are sorted at both levels while the array keeps its order. Parsing turns the escape into
  // a real character, so the writer has to escape it again to give the same text.
  const auto answer = nlohmann::json::parse(
      R"({"ok": true, "zeta": [1, 2.5, "x"], "isoGainMapPresent": true, "name": "caf\u00e9", "nested": {"b": null, "a": false}})");
  EXPECT_EQ(
      sorted_json_text(answer),
      R"({"isoGainMapPresent": true, "name": "caf\u00e9", "nested": {"a": false, "b": null}, "ok": true, "zeta": [1, 2.5, "x"]})");
}

TEST(FindAppleNativeHelper, ExplicitPathAloneThenWorkspaceThenPath) {
  TempDir dir;
  // Neither directory exists yet, so the first lookup is empty. The helpers are then added from
  // the lowest priority up, and the one on the search path stays in place when the workspace copy
  // has to beat it.
  const ToolLocations locations{dir / "workspace", (dir / "bin").string()};
  EXPECT_FALSE(find_apple_native_helper(std::nullopt, locations).has_value());
  expect_pipeline_error([&] { (void)resolve_apple_native_helper(std::nullopt, locations); },
                        "Apple Native export requires glintrove_apple_native_helper, but it was not found.");

  write_script(dir / "bin/glintrove_apple_native_helper", "exit 0");
  EXPECT_EQ(find_apple_native_helper(std::nullopt, locations), dir / "bin/glintrove_apple_native_helper");
  write_script(dir / "workspace/binaries/glintrove_apple_native_helper", "exit 0");
  EXPECT_EQ(find_apple_native_helper(std::nullopt, locations),
            dir / "workspace/binaries/glintrove_apple_native_helper");

  // An explicit path that is no file means not found, whatever else exists.
  EXPECT_FALSE(find_apple_native_helper((dir / "missing").string(), locations).has_value());
  // The directory exists but is not a file, so it does not count as a helper.
  EXPECT_FALSE(find_apple_native_helper(dir.path().string(), locations).has_value());
  // An explicit path is made absolute with its links resolved.
  std::filesystem::create_symlink(dir / "bin/glintrove_apple_native_helper", dir / "link");
  EXPECT_EQ(find_apple_native_helper((dir / "link").string(), locations), dir / "bin/glintrove_apple_native_helper");
  // The path goes through ".." and then the link, and still ends at the real file.
  EXPECT_EQ(resolve_apple_native_helper((dir / "bin/../link").string(), locations),
            dir / "bin/glintrove_apple_native_helper");
}

}  // namespace
}  // namespace glintrove::pipeline
