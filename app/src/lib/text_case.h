#pragma once
// Unicode case mapping for texts that the backend compares without regard to letter case.

#include <string>
#include <string_view>

namespace glintrove::app {

// Full Unicode lower-casing of UTF-8 text (including U+0130 to "i" + U+0307 and the final form of a
// capital sigma at the end of a word). Bytes outside well-formed sequences come out as U+FFFD, one each.
[[nodiscard]] std::string unicode_lower(std::string_view text);

}  // namespace glintrove::app
