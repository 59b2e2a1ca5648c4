/*
 * Byte-wise string helpers that treat only ASCII specially, so bytes of multi-byte characters pass
 * through unchanged.
 */
#include "glintrove/common/text.h"

namespace glintrove::common {
namespace {
constexpr std::string_view WHITE_SPACE = " \t\r\n\v\f";
}

// The result is a view into `text`, so it must not outlive the caller's buffer.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(WHITE_SPACE);
  // Empty or all-white text stops here, so `last` below is sure to be found.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(WHITE_SPACE);
  return text.substr(first, last - first + 1);
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // An empty last part still gets its separator.
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace glintrove::common
