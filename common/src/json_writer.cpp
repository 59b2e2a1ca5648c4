/*
 * Turns an ordered_json tree into JSON text that is pure ASCII. The pretty and compact forms share
 * one recursive walk that appends to a single string, and they differ only in white space. Strings
 * and object keys are decoded from UTF-8 and escaped per code point, so ill-formed bytes come out
 * as an escaped U+FFFD instead of failing. Binary values and non-finite numbers become null.
 */
#include "glintrove/common/json_writer.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "glintrove/common/utf8.h"

namespace glintrove::common {

namespace {

void append_escape(std::string& out, std::uint32_t unit) { out += fmt::format("\\u{:04x}", unit); }

void append_code_point(std::string& out, std::uint32_t cp) {
  switch (cp) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  // DEL (0x7f) is left out of the literal range and is escaped like the non-ASCII characters.
  if (cp >= 0x20 && cp < 0x7f) {
    out += static_cast<char>(cp);
  } else if (cp < 0x10000) {
    append_escape(out, cp);
  } else {
    // Above U+FFFF a surrogate pair is needed: U+1F600 gives v = 0xf600, whose upper bits 0x3d
    // make d83d and whose lower ten bits 0x200 make de00.
    const std::uint32_t v = cp - 0x10000;
    append_escape(out, 0xd800 + (v >> 10));
    append_escape(out, 0xdc00 + (v & 0x3ff));
  }
}

// `indent` is the nesting level, not a number of spaces. The value starts where `out` ends; the
// caller has already placed any line break before it. Recursion goes as deep as the value is
// nested.
void write_value(std::string& out, const nlohmann::ordered_json& value, int indent, bool pretty) {
  using Type = nlohmann::ordered_json::value_t;
  const auto newline = [&](int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      return;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      out += fmt::format("{}", value.get<std::int64_t>());
      return;
    // Kept apart from signed integers because values above the int64 maximum would not survive
    // that conversion.
    case Type::number_unsigned:
      out += fmt::format("{}", value.get<std::uint64_t>());
      return;
    case Type::number_float:
      out += json_number_literal(value.get<double>());
      return;
    case Type::string:
      out += json_string_literal(value.get_ref<const std::string&>());
      return;
    case Type::binary:
      out += "null";
      return;
    case Type::array: {
      // Returning early keeps an empty array as "[]" in pretty form too, with no line break
      // inside.
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        newline(indent + 1);
        write_value(out, element, indent + 1, pretty);
      }
      newline(indent);
      out += ']';
      return;
    }
    case Type::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        newline(indent + 1);
        out += json_string_literal(key);
        out += pretty ? ": " : ":";
        write_value(out, member, indent + 1, pretty);
      }
      // Back at the object's own level, so the closing brace lines up with the line that opened
      // it.
      newline(indent);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string json_string_literal(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // No increment here: decode_utf8 moves `i` itself, by at least one byte even on ill-formed
  // input, so the loop ends.
  for (std::size_t i = 0; i < text.size();) append_code_point(out, decode_utf8(text, i));
  out += '"';
  return out;
}

std::string json_number_literal(double value) {
  if (!std::isfinite(value)) return "null";
  // fmt's shortest form switches to an exponent below 1e-4 and from 1e16 on, like the report's readers
  // expect; a whole number without an exponent gets ".0" so it stays visibly a number with a fraction.
  std::string text = fmt::format("{}", value);
  // 3.0 is formatted as "3" and becomes "3.0", while "0.5" and "1e+16" stay as they are.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string write_json_pretty(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value, 0, true);
  return out;
}

std::string write_json_compact(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value, 0, false);
  return out;
}

}  // namespace glintrove::common
