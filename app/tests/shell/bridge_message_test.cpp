// Messages from the page and what goes back to it.

#include "glintrove/app/shell/bridge_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace glintrove::app::shell {
namespace {

using ::testing::StartsWith;

// Turns any result into text, so that rejections of calls with different value types fit in one
// table. A call that was wrongly accepted shows up as "<accepted>", where reading its error would
// be undefined.
template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string("<accepted>") : result.error();
}

TEST(BridgeMessageTest, MessagesCarryACommandNameAndTheirArgumentsUntouched) {
  auto call = parse_bridge_message(R"({"command":"scan_folder","args":{"path":"/shoot","extra":[1,2]}})");
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->command, "scan_folder");
  // The unknown member `extra` is still there: parsing the message does not filter arguments by
  // command.
  EXPECT_EQ(call->args, Json::parse(R"({"path":"/shoot","extra":[1,2]})"));

  call = parse_bridge_message(R"({"command":"strength_config"})");
  ASSERT_TRUE(call.has_value());
  // Missing args become null and not an empty object. Commands without arguments have to accept
  // that null.
  EXPECT_TRUE(call->args.is_null());

  // A non-object args travels on; the command table rejects it with its own words.
  call = parse_bridge_message(R"({"command":"scan_folder","args":"oops"})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->args, "oops");
}

TEST(BridgeMessageTest, UnreadableMessagesAreRejectedWithAReason) {
  // Only the start is compared, because for text that is not JSON the rest comes from the JSON
  // library. A missing command and a command of the wrong type share one message.
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "unreadable message from the page: "},
      {"[\"scan_folder\"]", "unreadable message from the page: invalid type: sequence, expected a map"},
      {"{}", "unreadable message from the page: `command` must be a string"},
      {R"({"command":5})", "unreadable message from the page: `command` must be a string"},
      {"null", "unreadable message from the page: invalid type: null, expected a map"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto call = parse_bridge_message(text);
    ASSERT_FALSE(call.has_value());
    EXPECT_THAT(call.error(), StartsWith(error));
  }
}

TEST(BridgeMessageTest, DeeplyNestedMessagesAreRejectedNotCrashedOn) {
  // Copying a parsed value recurses once per level: this deep, the stack would run out.
  const std::size_t depth = 200000;
  // This explains the byte in the expected error. The text before the brackets is 43 bytes long
  // and already opens two objects, so 126 brackets reach level 128. The next one, at byte 43 + 127
  // = 170, is the first too deep.
  const std::string message =
      R"({"command":"process_batch","args":{"pairs":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  const auto call = parse_bridge_message(message);
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error(),
            "unreadable message from the page: parse error at byte 170: JSON nested deeper than 128 levels");
}

TEST(BridgeMessageTest, LongCommandsLeaveTheMainLoopAndOnlyProcessingHoldsTheProgramOpen) {
  struct Case {
    const char* command;
    bool main_loop;
    bool owns_processes;
  };
  // The two answers are separate questions: scan_folder and check_for_updates run off the main
  // loop but own no processes. No command here owns processes while running on the main loop. A
  // new command that takes long needs a row with the right pair of answers.
  const Case cases[] = {
      {"process_pair", false, true},
      {"process_batch", false, true},
      {"check_for_updates", false, false},
      {"scan_folder", false, false},
      {"cancel_job", true, false},
      {"strength_config", true, false},
      {"output_flavor_support", true, false},
      {"plugin:dialog|open", true, false},
      {"plugin:opener|open_url", true, false},
      {"plugin:opener|reveal_item_in_dir", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(runs_on_main_loop(c.command), c.main_loop);
    EXPECT_EQ(owns_pipeline_processes(c.command), c.owns_processes);
  }
}

TEST(BridgeMessageTest, ReservedCallsCheckTheirArgumentsLikeTheCommandTable) {
  auto dialog = dialog_open_request(Json::parse(R"({"title":"Choose a folder","directory":true,"multiple":false})"));
  ASSERT_TRUE(dialog.has_value()) << dialog.error();
  EXPECT_EQ(dialog->title, "Choose a folder");
  EXPECT_TRUE(dialog->directory);
  EXPECT_FALSE(dialog->multiple);
  // A default Json is null, the same value that a message without args carries.
  dialog = dialog_open_request(Json());  // no arguments: a plain file picker without a title
  ASSERT_TRUE(dialog.has_value());
  EXPECT_FALSE(dialog->directory);

  EXPECT_EQ(open_url_argument(Json::parse(R"({"url":"https://example.com"})")).value_or(""), "https://example.com");
  // The extra key x is ignored, as in the record readers.
  EXPECT_EQ(reveal_path_argument(Json::parse(R"({"path":"/a/b.jpg","x":1})")).value_or(""), "/a/b.jpg");

  // The message names the key when one value is wrong and leaves it out when the arguments are not
  // a map at all. For the required `url`, a missing key and an explicit null are told apart, each
  // with its own text.
  const std::pair<std::string, const char*> rejected[] = {
      {error_of(dialog_open_request(Json::parse(R"({"title":5})"))),
       "invalid args `title` for command `plugin:dialog|open`: invalid type: integer `5`, expected a string"},
      {error_of(dialog_open_request(Json::parse(R"({"directory":"yes"})"))),
       "invalid args `directory` for command `plugin:dialog|open`: invalid type: string \"yes\", expected a boolean"},
      {error_of(open_url_argument(Json::object())),
       "invalid args `url` for command `plugin:opener|open_url`: missing required key `url`"},
      {error_of(open_url_argument(Json::parse(R"({"url":null})"))),
       "invalid args `url` for command `plugin:opener|open_url`: invalid type: null, expected a string"},
      {error_of(reveal_path_argument(Json::parse("[1]"))),
       "invalid args for command `plugin:opener|reveal_item_in_dir`: invalid type: sequence, expected a map"},
  };
  for (const auto& [error, text] : rejected) EXPECT_EQ(error, text);
}

TEST(BridgeMessageTest, PickerAnswers) {
  // No chosen path gives null in both modes, so with multiple selection the page must expect null
  // and not an empty array.
  EXPECT_TRUE(dialog_answer({}, false).is_null());
  EXPECT_TRUE(dialog_answer({}, true).is_null());
  // The shape follows the flag: a bare string for single selection, an array for multiple.
  EXPECT_EQ(dialog_answer({"/shoots/day 1"}, false), "/shoots/day 1");
  EXPECT_EQ(dialog_answer({"/a", "/b"}, true), Json::parse(R"(["/a","/b"])"));
}

TEST(BridgeMessageTest, AnswersAreCompactJsonEvenForFileNamesThatAreNotUtf8) {
  EXPECT_EQ(json_text(Json::parse(R"({"a": [1, 2.5, null], "b": "x"})")), R"({"a":[1,2.5,null],"b":"x"})");
  // Linux file names are plain bytes, so a path need not be valid UTF-8. The JSON library's dump()
  // throws on such a string by default, and an exception here would leave the page without its
  // answer.
  const Json odd{{"path", std::string("/shoot/IMG_\xff\xfe.DNG")}};
  std::string text;
  ASSERT_NO_THROW(text = json_text(odd));
  // Each bad byte is replaced by its own U+FFFD, so the two bytes FF FE become two replacement
  // characters and the rest of the name stays readable.
  EXPECT_EQ(text, "{\"path\":\"/shoot/IMG_\xef\xbf\xbd\xef\xbf\xbd.DNG\"}");
  EXPECT_TRUE(Json::accept(text));
}

}  // namespace
}  // namespace glintrove::app::shell
