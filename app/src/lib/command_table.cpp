/*
 * Holds the named commands and runs them on request. Dispatch looks up a name, checks the JSON
 * arguments against the command's declared ones and then calls its handler, so handlers can read
 * required arguments without testing them again. Unknown names, bad arguments and exceptions from
 * handlers all come back as error strings. The shared table is built on first use from the
 * register functions, and its contents can also be listed as JSON.
 */
#include "glintrove/app/lib/command_table.h"

#include <fmt/format.h>

#include <exception>

#include "glintrove/app/models/json_fields.h"

namespace glintrove::app {

namespace {

// Wording for error messages; the JSON listing takes its type names from arg_type_name instead.
std::string_view expected_text(ArgType type) {
  switch (type) {
    case ArgType::string:
      return "a string";
    case ArgType::boolean:
      return "a boolean";
    case ArgType::number:
      return "a number";
    case ArgType::array:
      return "a sequence";
    case ArgType::object:
      return "a map";
  }
  return "a value";
}

// Integers and fractions both pass as numbers, so a handler that needs a whole number must check
// that itself.
bool has_type(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::string:
      return value.is_string();
    case ArgType::boolean:
      return value.is_boolean();
    case ArgType::number:
      return value.is_number();
    case ArgType::array:
      return value.is_array();
    case ArgType::object:
      return value.is_object();
  }
  return false;
}

// The declared arguments against the call's object; the first problem found, in declaration order.
std::expected<void, std::string> check_args(const Command& command, const Json& args) {
  // Goes through the declared arguments only, so extra keys in the call cause no error and still
  // reach the handler.
  for (const auto& arg_spec : command.args) {
    const auto it = args.find(arg_spec.key);
    const bool absent = it == args.end();
    // The absent test comes first because the end iterator must not be dereferenced. A null for a
    // required argument goes on to has_type, which rejects it as a wrong type, not a missing key.
    if (absent || it->is_null()) {
      if (arg_spec.optional) continue;
      if (absent) {
        return std::unexpected(
            invalid_args_text(arg_spec.key, command.name, fmt::format("missing required key `{}`", arg_spec.key)));
      }
    }
    if (!has_type(*it, arg_spec.type)) {
      return std::unexpected(
          invalid_args_text(arg_spec.key, command.name, invalid_type_text(*it, expected_text(arg_spec.type))));
    }
  }
  return {};
}

}  // namespace

void CommandTable::add(Command command) { commands_.push_back(std::move(command)); }

// Returns the first match in registration order, so a later command with the same name is never
// reached. The pointer refers into the vector, and a later add may invalidate it.
const Command* CommandTable::find(const std::string& name) const {
  for (const auto& command : commands_) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::expected<Json, std::string> CommandTable::dispatch(AppHandle& handle, const std::string& name,
                                                        const Json& args) const {
  const Command* command = find(name);
  if (command == nullptr) return std::unexpected(fmt::format("unknown command `{}`", name));

  // A call without arguments may arrive as null; anything else must be an object of named arguments.
  const Json empty = Json::object();
  // Both choices are existing objects, so the reference binds without copying the arguments.
  const Json& object = args.is_null() ? empty : args;
  if (!object.is_object()) {
    return std::unexpected(
        fmt::format("invalid args for command `{}`: {}", command->name, invalid_type_text(object, "a map")));
  }
  if (auto checked = check_args(*command, object); !checked) return std::unexpected(checked.error());

  try {
    return command->handler(handle, object);
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("command `{}` failed unexpectedly: {}", command->name, error.what()));
  } catch (...) {
    return std::unexpected(fmt::format("command `{}` failed unexpectedly", command->name));
  }
}

// Initialization of a local static is thread-safe, and the table is const afterwards, so callers
// can share it without a lock.
const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable built;
    register_scan_commands(built);
    register_process_commands(built);
    register_strength_commands(built);
    register_flavor_commands(built);
    register_update_commands(built);
    register_preview_commands(built);
    return built;
  }();
  return table;
}

std::string_view arg_type_name(ArgType type) {
  switch (type) {
    case ArgType::string:
      return "string";
    case ArgType::boolean:
      return "boolean";
    case ArgType::number:
      return "number";
    case ArgType::array:
      return "array";
    case ArgType::object:
      return "object";
  }
  return "unknown";
}

Json command_table_json(const CommandTable& table) {
  Json out = Json::array();
  for (const auto& command : table.commands()) {
    // Starts as an array so that a command without arguments lists [] instead of null.
    Json args = Json::array();
    for (const auto& arg : command.args) {
      args.push_back({{"key", arg.key}, {"type", arg_type_name(arg.type)}, {"optional", arg.optional}});
    }
    out.push_back({{"name", command.name}, {"args", std::move(args)}});
  }
  return out;
}

}  // namespace glintrove::app
