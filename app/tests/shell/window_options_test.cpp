// How `glintrove` reads its window arguments, and the start-up script that hands a folder to the page
// (run here in JavaScriptCore against a stand-in for the page's local storage).

#include "glintrove/app/shell/window_options.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "glintrove/testing/temp_dir.h"

namespace glintrove::app::shell {
namespace {

namespace fs = std::filesystem;

// Covers no arguments, a folder combined with an option, an option alone, and the refusals with
// their exact texts.
TEST(WindowOptionsTest, ArgumentsOpenTheWindowOnAFolderOrFail) {
  glintrove::testing::TempDir dir;
  // "raw" has to exist, because the test later names the folder as "shoot day/raw/..", which
  // resolves on disk only through a real directory.
  fs::create_directories(dir.path() / "shoot day" / "raw");
  dir.write("file.txt", "x");
  // Resolved in full so that it equals the parser's answer even when the temporary folder is
  // itself reached through a symbolic link.
  const fs::path shoot = fs::canonical(dir.path() / "shoot day");

  auto options = parse_window_args({});
  ASSERT_TRUE(options.has_value());
  EXPECT_FALSE(options->folder.has_value());
  EXPECT_FALSE(options->automation);

  // The ".." is expected to be gone from the result: "shoot day/raw/.." must come back as "shoot
  // day".
  options = parse_window_args({(dir.path() / "shoot day" / "raw" / "..").string(), "--devtools"});
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->folder, shoot);
  EXPECT_TRUE(options->devtools);

  options = parse_window_args({"--automation"});
  ASSERT_TRUE(options.has_value());
  EXPECT_TRUE(options->automation);

  // A mistyped command such as "procss" is taken for a folder name, which is why the message
  // mentions both. Two folders are refused even when they are the same one.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{(dir.path() / "file.txt").string()},
       (dir.path() / "file.txt").string() + " is neither a command nor an existing folder"},
      {{"procss"}, "procss is neither a command nor an existing folder"},
      {{shoot.string(), shoot.string()},
       "only one folder, please (got " + shoot.string() + " and " + shoot.string() + ")"},
  };
  for (const auto& [args, text] : refused) {
    SCOPED_TRACE(text);
    const auto parsed = parse_window_args(args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), text);
  }
}

// Runs the script with `stored` (or nothing) under the settings key and gives back what it stored.
std::optional<std::string> run_folder_script(const fs::path& folder, const std::optional<std::string>& stored,
                                             bool storage_throws = false) {
  // A new context for each call keeps one case's storage out of the next.
  JSCContext* context = jsc_context_new();
  // A bare JavaScriptCore context has neither `window` nor `localStorage`, so both are defined
  // first. Like real storage, getItem gives null for an unknown key and setItem turns values into
  // strings. With `throwing` set only getItem fails, so the script can still store its result.
  const std::string setup =
      "var window = globalThis;\n"
      "var throwing = " +
      std::string(storage_throws ? "true" : "false") +
      ";\n"
      "var localStorage = { data: {},\n"
      "  getItem(key) { if (throwing) throw new Error('denied'); return key in this.data ? this.data[key] : null; },\n"
      "  setItem(key, value) { this.data[key] = String(value); } };\n";
  g_object_unref(jsc_context_evaluate(context, setup.c_str(), -1));
  if (stored) {
    JSCValue* storage = jsc_context_evaluate(context, "localStorage.data", -1);
    // The stored text enters as a value rather than as script source, so samples with quotes or
    // broken JSON need no escaping.
    GBytes* bytes = g_bytes_new(stored->data(), stored->size());
    JSCValue* text = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    jsc_value_object_set_property(storage, std::string(SETTINGS_STORAGE_KEY).c_str(), text);
    g_object_unref(text);
    g_object_unref(storage);
  }
  const std::string script = folder_settings_script(folder);
  JSCValue* result = jsc_context_evaluate(context, script.c_str(), -1);
  g_object_unref(result);
  std::optional<std::string> out;
  // The exception belongs to the context and is not released here. A throwing script fails the
  // test and leaves the result empty.
  if (JSCException* exception = jsc_context_get_exception(context)) {
    ADD_FAILURE() << "the script threw: " << jsc_exception_get_message(exception);
  } else {
    JSCValue* storage = jsc_context_evaluate(context, "localStorage.data", -1);
    JSCValue* value = jsc_value_object_get_property(storage, std::string(SETTINGS_STORAGE_KEY).c_str());
    // A key that was not set reads as undefined, not as a string, and gives nullopt.
    if (jsc_value_is_string(value)) {
      // The returned text is a fresh allocation, so it is copied into `out` before being freed.
      char* text = jsc_value_to_string(value);
      out = text;
      g_free(text);
    }
    g_object_unref(value);
    g_object_unref(storage);
  }
  g_object_unref(context);
  return out;
}

// Stored settings survive only if they parse to a JSON object; broken text, an array, null or a
// string gives way to a new object. An earlier folderPath is replaced: "/old" becomes "/photos/Day
// 1" while outputDir, strength and the warning flag stay.
TEST(WindowOptionsTest, TheFolderBecomesTheStoredSourceFolderAndOtherSettingsStay) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    nlohmann::json expected_without_folder;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, nlohmann::json::object()},
      {"settings stored",
       R"({"folderPath":"/old","outputDir":"/out","strength":0.5,"suppressPerformanceWarning":true})",
       {{"outputDir", "/out"}, {"strength", 0.5}, {"suppressPerformanceWarning", true}}},
      {"text that is not JSON", "{not json", nlohmann::json::object()},
      {"an array", "[1,2,3]", nlohmann::json::object()},
      {"null", "null", nlohmann::json::object()},
      {"a string", "\"/some/folder\"", nlohmann::json::object()},
  };
  const fs::path folder = "/photos/Day 1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stored = run_folder_script(folder, c.stored);
    ASSERT_TRUE(stored.has_value());
    auto expected = c.expected_without_folder;
    expected["folderPath"] = folder.string();
    // Compared as parsed JSON, so the order in which the script writes the keys does not matter.
    EXPECT_EQ(nlohmann::json::parse(*stored), expected);
  }
  // Storage that refuses to be read (disabled by the user) does not stop the page from loading.
  const auto stored = run_folder_script(folder, std::nullopt, true);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(nlohmann::json::parse(*stored), nlohmann::json({{"folderPath", folder.string()}}));
}

// The names hold characters that could end a quoted string, a source line, a template literal or a
// script element. A name that got out of its string would change the stored text or make the
// script throw, and run_folder_script reports a throw as a failure.
TEST(WindowOptionsTest, FolderNamesCannotBreakOutOfTheScript) {
  const char* folders[] = {
      "/photos/it's \"quoted\"",
      "/photos/back\\slash\\",
      "/photos/line\nbreak",
      "/photos/\xe2\x80\xa8separator\xe2\x80\xa9",  // U+2028 and U+2029
      "/photos/'); alert(1); ('",
      "/photos/</script><script>alert(1)</script>",
      "/photos/${document.cookie}`",
      "/photos/Ünïcødé 写真",
  };
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    const auto stored = run_folder_script(folder, R"({"outputMode":"alongsideOriginals"})");
    ASSERT_TRUE(stored.has_value());
    const auto settings = nlohmann::json::parse(*stored);
    EXPECT_EQ(settings["folderPath"], folder);
    // The earlier setting must still be there, so the script has to have read and merged the
    // stored object, not just written the folder.
    EXPECT_EQ(settings["outputMode"], "alongsideOriginals");
  }
}

}  // namespace
}  // namespace glintrove::app::shell
