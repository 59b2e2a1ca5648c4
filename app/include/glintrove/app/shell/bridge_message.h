#pragma once
// The page's side of the window, as data: what a message from the page holds, which calls the window
// answers itself, and the JSON texts that go back. No GTK here; bridge.cpp does the transport.
//
// The page calls window.webkit.messageHandlers.glintrove.postMessage({command, args}) and gets a Promise
// that resolves with the result (any JSON value) or rejects with an Error carrying the error text. Events
// go the other way as window.__glintrove_emit(name, payload) with the payload as a JSON value.

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace glintrove::app::shell {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view MESSAGE_HANDLER_NAME = "glintrove";
inline constexpr std::string_view EMIT_FUNCTION_NAME = "__glintrove_emit";

// Calls the window answers itself, beside the backend's commands.
inline constexpr std::string_view DIALOG_OPEN = "plugin:dialog|open";
inline constexpr std::string_view OPENER_OPEN_URL = "plugin:opener|open_url";
inline constexpr std::string_view OPENER_REVEAL_ITEM = "plugin:opener|reveal_item_in_dir";

// What every call ends in: its result, or the error text that rejects the page's promise.
using CallResult = std::expected<Json, std::string>;
using Answer = std::function<void(CallResult)>;

struct BridgeCall {
  std::string command;
  Json args;  // the argument object as sent; null when the page sent none
};

// Reads a message (the JSON text of the posted value). It must be an object with a string `command`;
// `args` is passed on as it is (the command table rejects a non-object).
[[nodiscard]] std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view json_text);

// Whether the call is answered on the main loop at once. Everything else (the processing commands, the
// update check, folder scans) runs on a worker thread of its own, so that these keep answering meanwhile.
[[nodiscard]] bool runs_on_main_loop(std::string_view command);

// Whether the call's worker must finish before the program ends: it may own a pipeline process.
[[nodiscard]] bool owns_pipeline_processes(std::string_view command);

// A result or event payload as compact JSON. Bytes that are not UTF-8 (a file name in another encoding)
// become U+FFFD instead of failing the answer.
[[nodiscard]] std::string json_text(const Json& value);

struct DialogOpenRequest {
  std::string title;
  bool directory = false;
  bool multiple = false;
};

// Arguments of the reserved calls; rejections read "invalid args `{key}` for command `{call}`: ...".
[[nodiscard]] std::expected<DialogOpenRequest, std::string> dialog_open_request(const Json& args);
[[nodiscard]] std::expected<std::string, std::string> open_url_argument(const Json& args);
[[nodiscard]] std::expected<std::string, std::string> reveal_path_argument(const Json& args);

// The picker's answer: null when cancelled (nothing chosen), the path for a single choice, an array of
// paths when several were allowed.
[[nodiscard]] Json dialog_answer(const std::vector<std::string>& chosen, bool multiple);

}  // namespace glintrove::app::shell
