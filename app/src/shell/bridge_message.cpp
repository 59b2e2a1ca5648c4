/*
 * Turns a JSON message from the page into a BridgeCall, tells which commands belong on the main
 * loop, and checks the arguments of the dialog and opener calls. parse_bridge_message looks only
 * at the envelope and passes `args` on unchecked; the functions for the single calls validate them
 * later through argument_object and member. Failures travel as text in std::expected, while
 * dialog_answer and json_text shape outgoing values.
 */
#include "glintrove/app/shell/bridge_message.h"

#include <array>

#include "glintrove/app/models/json_fields.h"

namespace glintrove::app::shell {

namespace {

// Commands that answer at once from memory or a quick look at the resources.
constexpr std::array<std::string_view, 3> MAIN_LOOP_COMMANDS{"cancel_job", "strength_config", "output_flavor_support"};

// A call may leave its arguments out: null counts as an empty map, so the check for required
// members still runs and can name the missing key. The result is a copy, which the caller must
// keep for as long as it uses pointers from member.
std::expected<Json, std::string> argument_object(const Json& args, std::string_view call) {
  if (args.is_null()) return Json::object();
  if (!args.is_object()) {
    return std::unexpected("invalid args for command `" + std::string(call) + "`: " + invalid_type_text(args, "a map"));
  }
  return args;
}

// One member of a reserved call's arguments, checked with the command table's words: a missing required
// member or one of the wrong type rejects the call before it runs; an optional one may be absent or null.
std::expected<const Json*, std::string> member(const Json& args, std::string_view key, std::string_view call,
                                               bool (Json::*has_type)() const noexcept, std::string_view expected,
                                               bool optional) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    if (optional) return nullptr;
    if (it == args.end()) {
      return std::unexpected(invalid_args_text(key, call, "missing required key `" + std::string(key) + "`"));
    }
  }
  // A required member that is null gets this far and fails as a wrong type, not as a missing key.
  // The returned pointer leads into `args` and is valid only while that object lives unchanged.
  if (!((*it).*has_type)()) return std::unexpected(invalid_args_text(key, call, invalid_type_text(*it, expected)));
  return &*it;
}

}  // namespace

std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view json_text_in) {
  Json message;
  try {
    message = parse_json(json_text_in);
  } catch (const std::exception& error) {
    return std::unexpected("unreadable message from the page: " + json_error_text(error));
  }
  if (!message.is_object()) {
    return std::unexpected("unreadable message from the page: " + invalid_type_text(message, "a map"));
  }
  const auto command = message.find("command");
  if (command == message.end() || !command->is_string()) {
    return std::unexpected("unreadable message from the page: `command` must be a string");
  }
  const auto args = message.find("args");
  // A message without `args` yields null here, which argument_object later reads as an empty map.
  return BridgeCall{command->get<std::string>(), args == message.end() ? Json() : *args};
}

bool runs_on_main_loop(std::string_view command) {
  if (command == DIALOG_OPEN || command == OPENER_OPEN_URL || command == OPENER_REVEAL_ITEM) return true;
  for (const auto name : MAIN_LOOP_COMMANDS) {
    if (name == command) return true;
  }
  return false;
}

bool owns_pipeline_processes(std::string_view command) {
  return command == "process_pair" || command == "process_batch";
}

// Compact, on one line. Invalid UTF-8, which a file path may hold, becomes the replacement
// character; the default error handler would throw instead.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The first bad member ends the check. An absent or null one leaves its field at the default that
// DialogOpenRequest gives it.
std::expected<DialogOpenRequest, std::string> dialog_open_request(const Json& args_in) {
  auto args = argument_object(args_in, DIALOG_OPEN);
  if (!args) return std::unexpected(args.error());
  DialogOpenRequest request;
  auto title = member(*args, "title", DIALOG_OPEN, &Json::is_string, "a string", true);
  if (!title) return std::unexpected(title.error());
  if (*title) request.title = (*title)->get<std::string>();
  auto directory = member(*args, "directory", DIALOG_OPEN, &Json::is_boolean, "a boolean", true);
  if (!directory) return std::unexpected(directory.error());
  if (*directory) request.directory = (*directory)->get<bool>();
  auto multiple = member(*args, "multiple", DIALOG_OPEN, &Json::is_boolean, "a boolean", true);
  if (!multiple) return std::unexpected(multiple.error());
  if (*multiple) request.multiple = (*multiple)->get<bool>();
  return request;
}

std::expected<std::string, std::string> open_url_argument(const Json& args_in) {
  auto args = argument_object(args_in, OPENER_OPEN_URL);
  if (!args) return std::unexpected(args.error());
  auto url = member(*args, "url", OPENER_OPEN_URL, &Json::is_string, "a string", false);
  if (!url) return std::unexpected(url.error());
  // Not null here: member returns nullptr only when `optional` is true.
  return (*url)->get<std::string>();
}

std::expected<std::string, std::string> reveal_path_argument(const Json& args_in) {
  auto args = argument_object(args_in, OPENER_REVEAL_ITEM);
  if (!args) return std::unexpected(args.error());
  auto path = member(*args, "path", OPENER_REVEAL_ITEM, &Json::is_string, "a string", false);
  if (!path) return std::unexpected(path.error());
  return (*path)->get<std::string>();
}

// The shape follows `multiple`, not the count: a single path "/a" gives "/a" when it is false and
// ["/a"] when it is true. No choice gives null either way.
Json dialog_answer(const std::vector<std::string>& chosen, bool multiple) {
  if (chosen.empty()) return nullptr;
  if (!multiple) return chosen.front();
  Json paths = Json::array();
  for (const auto& path : chosen) paths.push_back(path);
  return paths;
}

}  // namespace glintrove::app::shell
