#pragma once
// Enums spelled as text: one table of accepted spellings per enum, read and written through it, so that a
// choice's words are written once.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glintrove::common {

// One accepted spelling of an enum value. Several spellings may map to the same value; the first one
// listed for a value is the written form.
template <typename E>
struct EnumName {
  std::string_view name;
  E value;
};

// The value spelled exactly `text` (case-sensitive), or none.
template <typename E>
[[nodiscard]] constexpr std::optional<E> enum_from_name(std::string_view text, std::span<const EnumName<E>> names) {
  for (const auto& entry : names) {
    if (entry.name == text) return entry.value;
  }
  return std::nullopt;
}

// The first spelling listed for `value` (the written form), or "" when it has none.
template <typename E>
[[nodiscard]] constexpr std::string_view enum_name(E value, std::span<const EnumName<E>> names) {
  for (const auto& entry : names) {
    if (entry.value == value) return entry.name;
  }
  return {};
}

// Every accepted spelling in table order.
template <typename E>
[[nodiscard]] std::vector<std::string_view> enum_spellings(std::span<const EnumName<E>> names) {
  std::vector<std::string_view> spellings;
  spellings.reserve(names.size());
  for (const auto& entry : names) spellings.push_back(entry.name);
  return spellings;
}

}  // namespace glintrove::common
