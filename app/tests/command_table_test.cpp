#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "lib/command_table.h"
#include "test_app_handle.h"

namespace glintrove::app {
namespace {

using testing::TestAppHandle;

TEST(CommandTable, HoldsTheSevenCommandsWithTheirArguments) {
  std::set<std::string> names;
  for (const auto& command : command_table().commands()) {
    EXPECT_TRUE(names.insert(command.name).second) << "registered twice: " << command.name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"scan_folder", "process_pair", "process_batch", "cancel_job", "strength_config",
                                          "output_flavor_support", "check_for_updates"}));
  const Command* scan = command_table().find("scan_folder");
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
  EXPECT_TRUE(handle.events().empty());
}

TEST(CommandTable, ChecksDeclaredTypesAndOptionalArguments) {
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

  auto wrong = table.dispatch(handle, "probe", Json{{"flag", true}, {"extra", "text"}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), R"(invalid args `extra` for command `probe`: invalid type: string "text", expected a map)");
  auto wrong_bool = table.dispatch(handle, "probe", Json{{"flag", 1.5}});
  ASSERT_FALSE(wrong_bool.has_value());
  EXPECT_EQ(wrong_bool.error(), "invalid args `flag` for command `probe`: invalid type: floating point `1.5`, expected a boolean");
  EXPECT_EQ(runs, 3);
}

TEST(CommandTable, AnExceptionFromAHandlerBecomesAnErrorText) {
  CommandTable table;
  table.add(Command{.name = "explode", .args = {}, .handler = [](AppHandle&, const Json&) -> std::expected<Json, std::string> {
                      throw std::runtime_error("boom");
                    }});
  table.add(Command{.name = "explode_oddly", .args = {}, .handler = [](AppHandle&, const Json&) -> std::expected<Json, std::string> {
                      throw 42;
                    }});
  TestAppHandle handle;
  auto answer = table.dispatch(handle, "explode", nullptr);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "command `explode` failed unexpectedly: boom");
  auto odd = table.dispatch(handle, "explode_oddly", Json::object());
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error(), "command `explode_oddly` failed unexpectedly");
}

}  // namespace
}  // namespace glintrove::app
