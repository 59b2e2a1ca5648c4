#include "glintrove/common/json_writer.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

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
  if (cp >= 0x20 && cp < 0x7f) {
    out += static_cast<char>(cp);
  } else if (cp < 0x10000) {
    append_escape(out, cp);
  } else {
    const std::uint32_t v = cp - 0x10000;
    append_escape(out, 0xd800 + (v >> 10));
    append_escape(out, 0xdc00 + (v & 0x3ff));
  }
}

// Decodes one UTF-8 sequence at `i`; gives U+FFFD and advances one byte for an invalid one.
std::uint32_t next_code_point(const std::string& text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  std::size_t length = 0;
  std::uint32_t cp = 0;
  std::uint32_t minimum = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  if ((lead & 0xe0) == 0xc0) {
    length = 2, cp = lead & 0x1fU, minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, cp = lead & 0x0fU, minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, cp = lead & 0x07U, minimum = 0x10000;
  } else {
    ++i;
    return 0xfffd;
  }
  if (i + length > text.size()) {
    ++i;
    return 0xfffd;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const std::uint8_t continuation = byte(i + k);
    if ((continuation & 0xc0) != 0x80) {
      ++i;
      return 0xfffd;
    }
    cp = (cp << 6) | (continuation & 0x3fU);
  }
  if (cp < minimum || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return 0xfffd;
  }
  i += length;
  return cp;
}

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
  for (std::size_t i = 0; i < text.size();) append_code_point(out, next_code_point(text, i));
  out += '"';
  return out;
}

std::string json_number_literal(double value) {
  if (!std::isfinite(value)) return "null";
  // fmt's shortest form switches to an exponent below 1e-4 and from 1e16 on, like the report's readers
  // expect; a whole number without an exponent gets ".0" so it stays visibly a number with a fraction.
  std::string text = fmt::format("{}", value);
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
