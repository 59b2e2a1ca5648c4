/*
 * Turns untrusted JSON text into values and reads typed fields out of objects, reporting every
 * mismatch as a sentence fit to show. Text passes a nesting check before the parser sees it; the
 * field readers then look up a key, test the type and build their messages from the same helpers,
 * so errors read alike everywhere. Small writers at the end go the other way, from optional
 * strings and string lists to JSON.
 */
#include "glintrove/app/models/json_fields.h"

#include <fmt/format.h>

#include <optional>

namespace glintrove::app {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view error) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, error);
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    // The parser stores non-negative integers as unsigned and negative ones as signed, so both
    // kinds need a case: 5 arrives here and -5 above, and both read as "integer".
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
      // Bytes that are not UTF-8 are shown as U+FFFD: the text must be made whatever the string holds.
      return "string " + Json(value.get_ref<const std::string&>()).dump(-1, ' ', false, Json::error_handler_t::replace);
    // Containers are named by kind alone, which keeps their contents out of the message.
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type_text(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

namespace {

// Where the nesting first goes past `limit`, or nullopt when it never does.
std::optional<std::size_t> nesting_overflow(std::string_view text, std::size_t limit) {
  // One pass over the raw bytes counts open brackets without checking that they pair up correctly;
  // malformed text is left for the parser to reject.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string and brackets
        // after it are still ignored.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, the text "[[[" gives depths 1, 2 and 3 and returns index 2, the bracket
      // that went too far.
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth test in the condition matters because depth is unsigned: a stray closing bracket
      // at depth 0 would otherwise wrap it to a huge value.
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

bool json_nesting_within(std::string_view text, std::size_t limit) { return !nesting_overflow(text, limit); }

// Throws on failure, both for bad syntax and for excess nesting. The nesting test comes first, so
// an over-deep document is refused before any value is built from it.
Json parse_json(std::string_view text) {
  if (const auto at = nesting_overflow(text, MAX_JSON_NESTING)) {
    // The scan's index counts from 0 and the reported position from 1, hence the + 1.
    throw Json::parse_error::create(101, *at + 1, fmt::format("JSON nested deeper than {} levels", MAX_JSON_NESTING),
                                    nullptr);
  }
  return Json::parse(text);
}

// Drops the library's tag and keeps the rest; a message without such a tag is returned whole.
std::string json_error_text(const std::exception& error) {
  std::string_view text = error.what();
  // nlohmann's texts start with a tag such as "[json.exception.parse_error.101] ".
  if (text.starts_with("[json.exception.")) {
    const auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

// The non-throwing form of parse_json: any standard exception becomes error text with the library
// tag removed.
std::expected<Json, std::string> parse_json_text(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const std::exception& error) {
    return std::unexpected(json_error_text(error));
  }
}

std::expected<void, std::string> expect_object(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type_text(value, "a map"));
  return {};
}

namespace {

// Treats a missing key and an explicit null alike, which is what makes a field optional. The
// pointer refers into the object, so it must not outlive it or be kept across a change to it.
const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string field_error(std::string_view key, const std::string& error) {
  return fmt::format("field `{}`: {}", key, error);
}

}  // namespace

// Has three outcomes: an error for a wrong type, an empty optional for a missing or null field,
// and the string. Callers must check the outer expected before the inner optional.
std::expected<std::optional<std::string>, std::string> optional_string(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(field_error(key, invalid_type_text(*value, "a string")));
  return std::optional<std::string>{value->get<std::string>()};
}

// Looks the key up directly instead of through member, so null is not taken as missing: it fails
// with "field `stem`: invalid type: null, expected a string".
std::expected<std::string, std::string> required_string(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(field_error(key, invalid_type_text(*it, "a string")));
  return it->get<std::string>();
}

std::expected<std::optional<bool>, std::string> optional_bool(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::optional<bool>{};
  if (!value->is_boolean()) return std::unexpected(field_error(key, invalid_type_text(*value, "a boolean")));
  return std::optional<bool>{value->get<bool>()};
}

std::expected<std::optional<double>, std::string> optional_number(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::optional<double>{};
  // Integers pass as well as floating-point values and are converted to double, so 1 and 1.0 read
  // the same.
  if (!value->is_number()) return std::unexpected(field_error(key, invalid_type_text(*value, "a number")));
  return std::optional<double>{value->get<double>()};
}

// The first item that is not a string fails the whole field. For ["a", 3] the error ends in "item
// 1: invalid type: integer `3`, expected a string". An empty array gives an empty list, distinct
// from the empty optional of a missing field.
std::expected<std::optional<std::vector<std::string>>, std::string> optional_string_array(const Json& object,
                                                                                          std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::optional<std::vector<std::string>>{};
  if (!value->is_array()) return std::unexpected(field_error(key, invalid_type_text(*value, "a sequence")));
  std::vector<std::string> items;
  items.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Json& item = (*value)[i];
    if (!item.is_string()) {
      return std::unexpected(field_error(key, fmt::format("item {}: {}", i, invalid_type_text(item, "a string"))));
    }
    items.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>{std::move(items)};
}

// For the accepted names a and b and the text x this gives: unknown variant `x`, expected one of
// `a`, `b`.
std::string unknown_variant_text(std::string_view text, std::span<const std::string_view> accepted) {
  std::string list;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", accepted[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", text, list);
}

Json nullable(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

Json string_array(const std::vector<std::string>& values) {
  // Starting from an explicit array makes an empty list come out as []; a default-constructed
  // value would be null.
  Json array = Json::array();
  for (const auto& value : values) array.push_back(value);
  return array;
}

}  // namespace glintrove::app
