#pragma once
// The one place that fixes how reports and progress lines are written as JSON text: pure ASCII (\u escapes,
// surrogate pairs beyond the basic plane), integers as integers, other numbers in their shortest
// round-trip form always showing a fraction or exponent (1.0, 0.85, 1e-05), non-finite numbers as null.

#include <nlohmann/json.hpp>
#include <string>

namespace glintrove::common {

// Two spaces of indentation per level, one member or element per line, ": " after keys, "[]" and "{}"
// for empty containers. No trailing line break.
[[nodiscard]] std::string write_json_pretty(const nlohmann::ordered_json& value);
// No whitespace between tokens.
[[nodiscard]] std::string write_json_compact(const nlohmann::ordered_json& value);

// A JSON string literal (with its quotes) of UTF-8 text; invalid UTF-8 bytes become \ufffd.
[[nodiscard]] std::string json_string_literal(const std::string& text);
// A finite double in shortest round-trip form with a fraction or exponent; "null" when not finite.
[[nodiscard]] std::string json_number_literal(double value);

}  // namespace glintrove::common
