#pragma once
// Reading and writing the members of the records that cross between the page and the backend.
//
// Every reader returns the conversion error as a text in one fixed shape, so that the command table can
// put it after "invalid args `{key}` for command `{command}`: ":
//   invalid type: integer `5`, expected a string
//   missing field `jpeg`
//   field `outputMode`: unknown variant `alongside`, expected one of `separateFolder`, `SeparateFolder`, ...
//   item 2: missing field `jpeg`
// Absent members and members whose value is null read as "no value" for optional members.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glintrove/common/enum_names.h"

namespace glintrove::app {

using Json = nlohmann::ordered_json;

// "invalid args `{key}` for command `{command}`: {error}": the text of a call rejected before it runs.
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view error);

// How a JSON value is named in a conversion error: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
[[nodiscard]] std::string describe_json_value(const Json& value);
// "invalid type: {describe_json_value(value)}, expected {expected}" (expected e.g. "a string").
[[nodiscard]] std::string invalid_type_text(const Json& value, std::string_view expected);
// How deeply arrays and objects may nest in JSON text from outside the program. Copying, comparing or
// writing a value recurses once per level, so a deep enough document would exhaust the stack.
inline constexpr std::size_t MAX_JSON_NESTING = 128;
// Whether arrays and objects nest at most `limit` deep in `text` (brackets inside strings do not count).
[[nodiscard]] bool json_nesting_within(std::string_view text, std::size_t limit = MAX_JSON_NESTING);
// Json::parse for text from outside the program; a document nested deeper than MAX_JSON_NESTING throws
// Json::parse_error "parse error at byte {n}: JSON nested deeper than 128 levels" before it is parsed.
[[nodiscard]] Json parse_json(std::string_view text);
// The description of a JSON library exception without its "[json.exception...] " tag.
[[nodiscard]] std::string json_error_text(const std::exception& error);
// `text` parsed as one JSON value, or the parser's description of what is wrong (json_error_text).
[[nodiscard]] std::expected<Json, std::string> parse_json_text(std::string_view text);
// `text` parsed and then read by a record reader (update_manifest_from_json, say): the record, or the
// parser's or the reader's failure text.
template <typename Read>
[[nodiscard]] auto read_json_text(std::string_view text, Read read) -> decltype(read(std::declval<const Json&>())) {
  auto json = parse_json_text(text);
  if (!json) return std::unexpected(std::move(json.error()));
  return read(*json);
}

// Member readers over an object. `object` must be a JSON object (check with `expect_object`).
// Optional readers: absent or null gives std::nullopt; a present member of the wrong type is an error
// "field `{key}`: invalid type: ...". Required readers: absent gives "missing field `{key}`", null is
// an invalid type.
[[nodiscard]] std::expected<void, std::string> expect_object(const Json& value);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_string(const Json& object,
                                                                                     std::string_view key);
[[nodiscard]] std::expected<std::string, std::string> required_string(const Json& object, std::string_view key);
[[nodiscard]] std::expected<std::optional<bool>, std::string> optional_bool(const Json& object, std::string_view key);
// Accepts JSON integers and floating-point numbers alike.
[[nodiscard]] std::expected<std::optional<double>, std::string> optional_number(const Json& object,
                                                                                std::string_view key);
// An array of strings; absent or null gives std::nullopt.
[[nodiscard]] std::expected<std::optional<std::vector<std::string>>, std::string> optional_string_array(
    const Json& object, std::string_view key);

// Enum spelling tables (one accepted spelling per entry; the first for a value is the written one).
using common::enum_name;
using common::EnumName;

// "unknown variant `{text}`, expected one of `a`, `b`, ..." listing every accepted spelling.
[[nodiscard]] std::string unknown_variant_text(std::string_view text, std::span<const std::string_view> accepted);

// Reads a string as one of `names` (exact, case-sensitive match). Errors: a non-string value is an
// invalid type; an unknown string is an unknown variant.
template <typename E>
[[nodiscard]] std::expected<E, std::string> read_enum(const Json& value, std::span<const EnumName<E>> names) {
  if (!value.is_string()) return std::unexpected(invalid_type_text(value, "a string"));
  const auto& text = value.get_ref<const std::string&>();
  if (const auto found = common::enum_from_name<E>(text, names)) return *found;
  return std::unexpected(unknown_variant_text(text, common::enum_spellings<E>(names)));
}

// Optional enum member: absent or null gives std::nullopt; errors carry the "field `{key}`: " prefix.
template <typename E>
[[nodiscard]] std::expected<std::optional<E>, std::string> optional_enum(const Json& object, std::string_view key,
                                                                         std::span<const EnumName<E>> names) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<E>{};
  auto value = read_enum<E>(*it, names);
  if (!value) return std::unexpected("field `" + std::string(key) + "`: " + value.error());
  return std::optional<E>{*value};
}

// Writers: an absent value becomes null, so a written record always carries all its keys.
[[nodiscard]] Json nullable(const std::optional<std::string>& value);
[[nodiscard]] Json string_array(const std::vector<std::string>& values);

}  // namespace glintrove::app
