#pragma once
// The one table of backend commands. The window's bridge, the terminal front end and the tests all
// dispatch through it, so a command name or argument shape exists in exactly one place.

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "glintrove/app/lib/app_handle.h"

namespace glintrove::app {

using Json = nlohmann::ordered_json;

enum class ArgType { string, boolean, number, array, object };

struct ArgSpec {
  std::string key;  // camelCase, as the page sends it
  ArgType type = ArgType::string;
  bool optional = false;  // optional arguments may be absent or null
};

// Handlers get the handle and the argument object after it passed the argument check.
using CommandHandler = std::function<std::expected<Json, std::string>(AppHandle&, const Json& args)>;

struct Command {
  std::string name;  // snake_case
  std::vector<ArgSpec> args;
  CommandHandler handler;
};

class CommandTable {
 public:
  void add(Command command);
  [[nodiscard]] const std::vector<Command>& commands() const { return commands_; }
  [[nodiscard]] const Command* find(const std::string& name) const;

  // Checks the arguments against the command's declaration ("invalid args ..." texts for a missing or
  // mistyped member), rejects unknown names with a text naming them, then runs the handler.
  // No exception crosses this boundary.
  [[nodiscard]] std::expected<Json, std::string> dispatch(AppHandle& handle, const std::string& name,
                                                          const Json& args) const;

 private:
  std::vector<Command> commands_;
};

// The application's table with all eight commands.
[[nodiscard]] const CommandTable& command_table();

// The name of an argument type as the page's command list writes it: "string", "boolean", "number",
// "array", "object".
[[nodiscard]] std::string_view arg_type_name(ArgType type);

// The table as the page's command list holds it (ui/src/api/commands.json):
// [{ "name": ..., "args": [{ "key": ..., "type": ..., "optional": ... }] }], in registration order.
[[nodiscard]] Json command_table_json(const CommandTable& table = command_table());

// Each command area adds its commands (defined beside the commands).
void register_scan_commands(CommandTable& table);      // scan_folder
void register_process_commands(CommandTable& table);   // process_pair, process_batch, cancel_job
void register_strength_commands(CommandTable& table);  // strength_config
void register_flavor_commands(CommandTable& table);    // output_flavor_support
void register_update_commands(CommandTable& table);    // check_for_updates
void register_preview_commands(CommandTable& table);   // output_preview

}  // namespace glintrove::app
