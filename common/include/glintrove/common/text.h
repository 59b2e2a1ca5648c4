#pragma once
// Small text helpers shared by every module.

#include <string>
#include <string_view>
#include <vector>

namespace glintrove::common {

// `text` without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
[[nodiscard]] std::string_view trim(std::string_view text);
// `text` with ASCII letters lowered; other bytes unchanged.
[[nodiscard]] std::string to_lower(std::string_view text);
// Whether `text` begins / ends with `prefix` / `suffix`.
[[nodiscard]] bool starts_with(std::string_view text, std::string_view prefix);
[[nodiscard]] bool ends_with(std::string_view text, std::string_view suffix);
// The parts joined with `separator` between them.
[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace glintrove::common
