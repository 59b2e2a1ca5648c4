// strength_config: the slider range and presets for the page.

#include "glintrove/app/models/strength.h"

#include "glintrove/app/lib/command_table.h"

namespace glintrove::app {

void register_strength_commands(CommandTable& table) {
  table.add(Command{
      .name = "strength_config",
      .args = {},
      .handler = [](AppHandle&, const Json&) -> std::expected<Json, std::string> { return to_json(strength_config()); },
  });
}

}  // namespace glintrove::app
