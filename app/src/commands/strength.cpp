// strength_config: the slider range and presets for the page.

#include "lib/command_table.h"
#include "models/strength.h"

namespace glintrove::app {

void register_strength_commands(CommandTable& table) {
  table.add(Command{
      .name = "strength_config",
      .args = {},
      .handler = [](AppHandle&, const Json&) -> std::expected<Json, std::string> { return to_json(strength_config()); },
  });
}

}  // namespace glintrove::app
