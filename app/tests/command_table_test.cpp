/*
 * Checks the command table from three sides: which commands it holds, how `dispatch` answers
 * calls, and whether the page's own command list agrees with it. Some tests call the real table
 * through a `TestAppHandle`; others build a small table whose handlers count runs or throw, so the
 * dispatch rules can be seen apart from the real commands. The error texts are compared word for
 * word, so a change of wording in the backend has to be made here too. `list_differences` does the
 * comparison with the page's list and has a test of its own, which feeds it altered copies of the
 * backend's list.
 */
#include "glintrove/app/lib/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "glintrove/common/files.h"
#include "glintrove/testing/temp_dir.h"
#include "test_app_handle.h"

namespace glintrove::app {
namespace {

using testing::TestAppHandle;

TEST(CommandTable, HoldsTheEightCommandsWithTheirArguments) {
  std::set<std::string> names;
  for (const auto& command : command_table().commands()) {
    // The set would silently swallow a second command of the same name, and the comparison below
    // would still pass, so duplicates are caught at insertion.
    EXPECT_TRUE(names.insert(command.name).second) << "registered twice: " << command.name;
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"scan_folder", "process_pair", "process_batch", "cancel_job", "strength_config",
                                   "output_flavor_support", "check_for_updates", "output_preview"}));
  const Command* scan = command_table().find("scan_folder");
  // The assertion has to stop the test here, because the next lines dereference the pointer.
  ASSERT_NE(scan, nullptr);
  ASSERT_EQ(scan->args.size(), 1u);
  EXPECT_EQ(scan->args[0].key, "path");
  EXPECT_FALSE(scan->args[0].optional);
}

TEST(CommandTable, RejectsBadCallsBeforeTheCommandRuns) {
  struct Case {
    std::string name;
    std::string command;
    Json args;
    std::string error;
  };
  // The cases cover the name, the shape of the arguments and the single argument. Names match
  // exactly, so `Scan_Folder` is unknown although its argument is good. A misnamed key such as
  // `folder` is reported as the missing `path`, while a null `path` counts as present with the
  // wrong type and gets a different text.
  const std::vector<Case> cases = {
      {"unknown name", "scan_everything", Json::object(), "unknown command `scan_everything`"},
      {"name differing in case", "Scan_Folder", Json{{"path", "/tmp"}}, "unknown command `Scan_Folder`"},
      {"number for a string", "scan_folder", Json{{"path", 5}},
       "invalid args `path` for command `scan_folder`: invalid type: integer `5`, expected a string"},
      {"missing required", "scan_folder", Json{{"folder", "/tmp"}},
       "invalid args `path` for command `scan_folder`: missing required key `path`"},
      {"null for a required string", "scan_folder", Json{{"path", nullptr}},
       "invalid args `path` for command `scan_folder`: invalid type: null, expected a string"},
      {"arguments not an object", "scan_folder", Json::array({"/tmp"}),
       "invalid args for command `scan_folder`: invalid type: sequence, expected a map"},
  };
  TestAppHandle handle;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = command_table().dispatch(handle, c.command, c.args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
  }
  // A refused call must not have emitted anything to the page; the one handle shared by all the
  // cases would have collected it.
  EXPECT_TRUE(handle.events().empty());
}

TEST(CommandTable, ChecksDeclaredTypesAndOptionalArguments) {
  // Counts handler runs, which tells a call refused by the argument check from one that reached
  // the handler.
  int runs = 0;
  CommandTable table;
  table.add(Command{
      .name = "probe",
      .args = {{"flag", ArgType::boolean, false}, {"extra", ArgType::object, true}, {"count", ArgType::number, true}},
      .handler = [&](AppHandle&, const Json& args) -> std::expected<Json, std::string> {
        ++runs;
        return args;
      },
  });
  TestAppHandle handle;
  // Optional members may be absent or null; extra members are ignored and reach the handler unchanged.
  EXPECT_TRUE(table.dispatch(handle, "probe", Json{{"flag", true}}).has_value());
  EXPECT_TRUE(table.dispatch(handle, "probe", Json{{"flag", false}, {"extra", nullptr}, {"other", 1}}).has_value());
  EXPECT_TRUE(table.dispatch(handle, "probe", Json{{"flag", false}, {"count", 1}}).has_value());
  EXPECT_EQ(runs, 3);

  // An optional argument that is present and not null is still checked against its declared type,
  // so text for the object `extra` is refused.
  auto wrong = table.dispatch(handle, "probe", Json{{"flag", true}, {"extra", "text"}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), R"(invalid args `extra` for command `probe`: invalid type: string "text", expected a map)");
  auto wrong_bool = table.dispatch(handle, "probe", Json{{"flag", 1.5}});
  ASSERT_FALSE(wrong_bool.has_value());
  EXPECT_EQ(wrong_bool.error(),
            "invalid args `flag` for command `probe`: invalid type: floating point `1.5`, expected a boolean");
  // Still 3 after the two refused calls: the type check comes before the handler, so a handler can
  // rely on the declared types.
  EXPECT_EQ(runs, 3);
}

TEST(CommandTable, AnExceptionFromAHandlerBecomesAnErrorText) {
  CommandTable table;
  table.add(Command{
      .name = "explode", .args = {}, .handler = [](AppHandle&, const Json&) -> std::expected<Json, std::string> {
        throw std::runtime_error("boom");
      }});
  // An `int` is not a `std::exception` and carries no message, so the expected text ends after
  // "unexpectedly" with no colon. A dispatcher that caught only `std::exception` would let this
  // one escape.
  table.add(Command{.name = "explode_oddly",
                    .args = {},
                    .handler = [](AppHandle&, const Json&) -> std::expected<Json, std::string> { throw 42; }});
  TestAppHandle handle;
  // Null is accepted as the arguments of a command that declares none: the answer is the handler's
  // "boom", not a complaint about the arguments.
  auto answer = table.dispatch(handle, "explode", nullptr);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "command `explode` failed unexpectedly: boom");
  auto odd = table.dispatch(handle, "explode_oddly", Json::object());
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error(), "command `explode_oddly` failed unexpectedly");
}

// The real commands called the way a broken or hostile page could call them: members of the wrong type deep
// inside the records, a hundred thousand pairs with one bad item at the end, a path of ten million bytes,
// bytes that are not UTF-8. Each call answers with its text, and the table keeps answering afterwards.
TEST(CommandTable, HugeAndWrongTypedCallsOfTheRealCommandsAnswerWithTheirTexts) {
  glintrove::testing::TempDir dir;
  TestAppHandle handle(dir.path() / "resources", dir.path() / "data");
  const Json pair = {{"stem", "A"}, {"dng", "/nowhere/A.dng"}, {"jpeg", "/nowhere/A.jpg"}};
  Json many_pairs = Json::array();
  for (int i = 0; i < 100000; ++i) many_pairs.push_back(pair);
  // The loop fills indexes 0 to 99999, so this number sits at index 100000, the item the expected
  // text names. Every item before it has to be accepted for the check to get there.
  many_pairs.push_back(7);
  // NOLINTNEXTLINE(bugprone-string-constructor): a path far longer than any file system allows is the case
  const std::string long_path = "/" + std::string(10'000'000, 'p');
  struct Case {
    std::string name;
    std::string command;
    Json args;
    std::string error;
  };
  // For nested values the text gives the way down to the bad member: argument, then item index,
  // then field. Bytes that are not UTF-8 come back as one U+FFFD each, so the two bytes `\xff\xfe`
  // appear as two replacement characters.
  const std::vector<Case> cases = {
      {"a pair member of the wrong type", "process_batch", Json{{"pairs", Json::array({{{"stem", 5}}})}},
       "invalid args `pairs` for command `process_batch`: item 0: field `stem`: invalid type: integer `5`, expected a "
       "string"},
      {"a bad item after many good ones", "process_batch", Json{{"pairs", many_pairs}},
       "invalid args `pairs` for command `process_batch`: item 100000: invalid type: integer `7`, expected a map"},
      {"options of the wrong type", "process_pair",
       Json{{"dngPath", "a"}, {"jpegPath", "b"}, {"options", {{"strength", "high"}}}},
       "invalid args `options` for command `process_pair`: field `strength`: invalid type: string \"high\", expected a "
       "number"},
      {"an enum of the wrong type", "process_batch",
       Json{{"pairs", Json::array()}, {"options", {{"outputFlavor", Json::array({1})}}}},
       "invalid args `options` for command `process_batch`: field `outputFlavor`: invalid type: sequence, expected a "
       "string"},
      {"a job id that is a map", "cancel_job", Json{{"jobId", Json::object()}},
       "invalid args `jobId` for command `cancel_job`: invalid type: map, expected a string"},
      {"a path of ten million bytes", "scan_folder", Json{{"path", long_path}},
       ("Folder not found: " + long_path).substr(0, 300)},
      {"a string that is not UTF-8 for a boolean", "process_batch",
       Json{{"pairs", Json::array()}, {"options", {{"skipExisting", "\xff\xfe"}}}},
       "invalid args `options` for command `process_batch`: field `skipExisting`: invalid type: string "
       "\"\uFFFD\uFFFD\", expected a boolean"},
      {"a preview of a number", "output_preview", Json{{"path", 1e308}},
       "invalid args `path` for command `output_preview`: invalid type: floating point `1e+308`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = command_table().dispatch(handle, c.command, c.args);
    ASSERT_FALSE(answer.has_value());
    // Only the first 300 characters are compared, so a failure does not print ten million. For the
    // long path the expected text is cut the same way: 18 characters of "Folder not found: " and
    // 282 of the path. The other expected texts are not cut and must stay within 300 characters.
    EXPECT_EQ(answer.error().substr(0, 300), c.error);
  }
  // Still answering.
  const auto scanned = command_table().dispatch(handle, "scan_folder", Json{{"path", dir.path().native()}});
  ASSERT_TRUE(scanned.has_value()) << scanned.error();
  EXPECT_EQ((*scanned)["pairs"], Json::array());
}

// Every difference between the page's command list and the backend's, one text each, naming the command
// (and the argument) that differs.
std::vector<std::string> list_differences(const Json& page, const Json& backend) {
  std::vector<std::string> out;
  // Strings are shown without JSON quotes and other values as JSON, so a flag reads `false` and an
  // absent member reads `null`.
  auto text = [](const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); };
  // The lists are compared position by position up to the longer length, so order matters and
  // surplus entries on either side are reported.
  const std::size_t count = std::max(page.size(), backend.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= page.size()) {
      out.push_back("command `" + text(backend[i]["name"]) + "` is missing from the page's list");
      continue;
    }
    if (i >= backend.size()) {
      out.push_back("the page lists command `" + text(page[i].value("name", Json())) + "`, which the backend lacks");
      continue;
    }
    const std::string name = text(backend[i]["name"]);
    // A page entry without a name gives null here and is reported as a mismatch. The entry itself
    // must be an object, since `value` throws on any other type.
    const Json page_name = page[i].value("name", Json());
    if (page_name != backend[i]["name"]) {
      out.push_back("command #" + std::to_string(i) + ": the page has `" + text(page_name) + "`, the backend `" + name +
                    "`");
      // With different names at one position the arguments belong to different commands, and
      // comparing them would only add noise.
      continue;
    }
    const Json page_args = page[i].value("args", Json::array());
    const Json& backend_args = backend[i]["args"];
    const std::size_t arg_count = std::max(page_args.size(), backend_args.size());
    // Arguments are paired by position like the commands. If the page has two and the backend
    // three, `j` = 2 is past the page's end and the backend's third key is reported as missing.
    for (std::size_t j = 0; j < arg_count; ++j) {
      if (j >= page_args.size()) {
        out.push_back("command `" + name + "`: argument `" + text(backend_args[j]["key"]) +
                      "` is missing from the page's list");
        continue;
      }
      if (j >= backend_args.size()) {
        out.push_back("command `" + name + "`: the page lists argument `" + text(page_args[j].value("key", Json())) +
                      "`, which the backend lacks");
        continue;
      }
      const std::string key = text(backend_args[j]["key"]);
      // Each field gets a text of its own, so one argument can yield up to three. A field the page
      // leaves out reads as null and differs even from `false`, so `optional` has to be written
      // out.
      for (const char* field : {"key", "type", "optional"}) {
        const Json page_value = page_args[j].value(field, Json());
        if (page_value != backend_args[j][field]) {
          std::ostringstream difference;
          difference << "command `" << name << "`, argument #" << j << " (`" << key << "`): " << field << " is "
                     << text(page_value) << " in the page's list, " << text(backend_args[j][field])
                     << " in the backend";
          out.push_back(difference.str());
        }
      }
    }
  }
  return out;
}

TEST(CommandTable, PageCommandListEqualsTheTable) {
  const auto text = common::read_file_text(GLINTROVE_UI_COMMANDS_JSON);
  ASSERT_TRUE(text.has_value()) << text.error();
  const Json page = Json::parse(*text);
  ASSERT_TRUE(page.is_array());
  // `ADD_FAILURE` does not end the test, so one run shows all the differences.
  for (const auto& difference : list_differences(page, command_table_json())) ADD_FAILURE() << difference;
}

TEST(CommandTable, ListDifferencesNameTheCommandAndArgument) {
  const Json backend = command_table_json();
  // The cases below edit entries by index and quote their names. These assertions pin the
  // positions, so that reordering the table fails here with a clear cause and not in the middle of
  // the cases.
  ASSERT_EQ(backend[0]["name"], "scan_folder");
  ASSERT_EQ(backend[1]["name"], "process_pair");
  ASSERT_EQ(backend[1]["args"][2]["key"], "options");
  EXPECT_EQ(backend[1]["args"][2], (Json{{"key", "options"}, {"type", "object"}, {"optional", true}}));

  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"optional flag", [](Json& j) { j[1]["args"][2]["optional"] = false; },
       "command `process_pair`, argument #2 (`options`): optional is false in the page's list, true in the backend"},
      {"type", [](Json& j) { j[0]["args"][0]["type"] = "number"; },
       "command `scan_folder`, argument #0 (`path`): type is number in the page's list, string in the backend"},
      {"key", [](Json& j) { j[1]["args"][0]["key"] = "rawPath"; },
       "command `process_pair`, argument #0 (`dngPath`): key is rawPath in the page's list, dngPath in the backend"},
      {"missing argument", [](Json& j) { j[1]["args"].erase(2); },
       "command `process_pair`: argument `options` is missing from the page's list"},
      {"order", [](Json& j) { std::swap(j[0], j[1]); },
       "command #0: the page has `process_pair`, the backend `scan_folder`"},
      {"missing command", [](Json& j) { j.erase(j.size() - 1); },
       "command `" + backend.back()["name"].get<std::string>() + "` is missing from the page's list"},
      {"extra command",
       [](Json& j) {
         // Appended after the last backend command, so the earlier positions still match and this
         // entry is the first difference.
         j.push_back({{"name", "open_output"}, {"args", Json::array()}});
       },
       "the page lists command `open_output`, which the backend lacks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so the edits do not pile up.
    Json page = backend;
    c.change(page);
    const auto differences = list_differences(page, backend);
    ASSERT_FALSE(differences.empty());
    // Only the first text is compared, because one edit may cause several: swapping the first two
    // commands gives a mismatch at #0 and another at #1.
    EXPECT_EQ(differences.front(), c.expected);
  }
  // Identical lists must give nothing; otherwise the comparison with the page's list could not
  // pass.
  EXPECT_TRUE(list_differences(backend, backend).empty());
}

}  // namespace
}  // namespace glintrove::app
