// The update manifest the update check downloads: its reading and version comparison, and the answer
// the page receives.
#include <compare>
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
  const std::strong_ordering forward = app::compare_versions(a, b);
  const std::strong_ordering backward = app::compare_versions(b, a);
  FUZZ_CHECK(std::is_lt(forward) == std::is_gt(backward) && std::is_eq(forward) == std::is_eq(backward));
  FUZZ_CHECK(std::is_eq(app::compare_versions(a, a)));
  return 0;
}
