// A message from the page, any JSON for any command: the bridge's message reader, the window's own
// calls, the command table's argument check and the records the commands read from their arguments.
// Handlers that would touch files, start programs or go to the network are replaced by ones that read
// their arguments the way the real handlers do and answer nothing else.
#include <cstdint>
#include <string>

#include "app_handle_stub.h"
#include "fuzz_check.h"
#include "glintrove/app/lib/command_table.h"
#include "glintrove/app/models/process.h"
#include "glintrove/app/shell/bridge_message.h"

namespace app = glintrove::app;
namespace shell = glintrove::app::shell;
using Json = app::Json;

namespace {

// Every declared argument that is present reads as its declared type once the check has passed.
Json read_declared_args(const app::Command& command, const Json& args) {
  Json out = Json::object();
  for (const auto& arg : command.args) {
    const auto it = args.find(arg.key);
    if (it == args.end() || it->is_null()) {
      FUZZ_CHECK(arg.optional);
      continue;
    }
    switch (arg.type) {
      case app::ArgType::string:
        out[arg.key] = it->get<std::string>();
        break;
      case app::ArgType::boolean:
        out[arg.key] = it->get<bool>();
        break;
      case app::ArgType::number:
        out[arg.key] = it->get<double>();
        break;
      case app::ArgType::array:
      case app::ArgType::object:
        out[arg.key] = it->size();
        break;
    }
  }
  return out;
}

std::expected<Json, std::string> read_records(const app::Command& command, const Json& args) {
  Json out = read_declared_args(command, args);
  if (const auto it = args.find("options"); it != args.end() && !it->is_null()) {
    auto options = app::process_options_from_json(*it);
    if (!options) return std::unexpected(options.error());
    if (options->job_id) out["jobId"] = *options->job_id;
  }
  if (const auto it = args.find("pairs"); it != args.end() && command.name == "process_batch") {
    auto pairs = app::process_pair_inputs_from_json(*it);
    if (!pairs) return std::unexpected(pairs.error());
    for (const auto& pair : *pairs) out["stems"].push_back(pair.stem);
  }
  return out;
}

// The application's table with the handlers that have effects replaced by read_records.
const app::CommandTable& reading_table() {
  static const app::CommandTable table = [] {
    app::CommandTable built;
    for (const auto& command : app::command_table().commands()) {
      app::Command copy = command;
      if (command.name != "strength_config" && command.name != "cancel_job") {
        copy.handler = [declared = command](app::AppHandle&, const Json& args) { return read_records(declared, args); };
      }
      built.add(std::move(copy));
    }
    return built;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto call = shell::parse_bridge_message(glintrove::fuzz::text_of(data, size));
  if (!call) return 0;
  (void)shell::runs_on_main_loop(call->command);
  (void)shell::owns_pipeline_processes(call->command);

  if (call->command == shell::DIALOG_OPEN) {
    (void)shell::dialog_open_request(call->args);
    return 0;
  }
  if (call->command == shell::OPENER_OPEN_URL) {
    (void)shell::open_url_argument(call->args);
    return 0;
  }
  if (call->command == shell::OPENER_REVEAL_ITEM) {
    (void)shell::reveal_path_argument(call->args);
    return 0;
  }
  glintrove::fuzz::SerializingHandle handle;
  const auto answer = reading_table().dispatch(handle, call->command, call->args);
  if (answer) {
    (void)shell::json_text(*answer);
  } else {
    FUZZ_CHECK(!answer.error().empty());
    // A reader that throws past its own checks: the table turns it into this text.
    FUZZ_CHECK(answer.error().find("failed unexpectedly") == std::string::npos);
    (void)shell::json_text(Json(answer.error()));
  }
  return 0;
}
