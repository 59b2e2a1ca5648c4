// The update manifest the update check downloads: its reading and version comparison, and the answer
// the page receives.
#include <cstdint>

#include "fuzz_check.h"
#include "glintrove/app/commands/update.h"
#include "glintrove/app/models/update.h"
#include "glintrove/app/shell/bridge_message.h"

namespace app = glintrove::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = glintrove::fuzz::text_of(data, size);
  const auto result = app::read_update_manifest(text, "1.3.4");
  if (result) {
    FUZZ_CHECK(!result->latest_version.empty());
    (void)app::shell::json_text(app::to_json(*result));
  } else {
    FUZZ_CHECK(result.error().starts_with("Update manifest "));
  }
  // The version comparison on its own, with the text split in two.
  const std::size_t half = text.size() / 2;
  const auto a = text.substr(0, half);
  const auto b = text.substr(half);
  FUZZ_CHECK(app::compare_versions(a, b) == (0 <=> app::compare_versions(b, a)));
  FUZZ_CHECK(app::compare_versions(a, a) == 0);
  return 0;
}
