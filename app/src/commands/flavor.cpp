// output_flavor_support: which output flavors this machine can write.

#include "glintrove/app/lib/command_table.h"
#include "glintrove/app/runner/flavor_support.h"

namespace glintrove::app {

void register_flavor_commands(CommandTable& table) {
  table.add(Command{
      .name = "output_flavor_support",
      .args = {},
      .handler = [](AppHandle& handle, const Json&) -> std::expected<Json, std::string> {
        return to_json(output_flavor_support(handle));
      },
  });
}

}  // namespace glintrove::app
