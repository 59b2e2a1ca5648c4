/*
 * Pins the exact text of the JSON writer: layout, number forms and string escapes. Documents are
 * built with an insertion-ordered type, so the expected text follows the order of the assignments.
 * Numbers and strings are also checked one by one through the literal functions, and the compact
 * form is parsed back to show that nothing was lost.
 */
#include "glintrove/common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace glintrove::common {
namespace {

using nlohmann::ordered_json;

TEST(JsonWriter, PrettyLayoutKeepsIntegersAndWritesNonFiniteAsNull) {
  ordered_json doc = ordered_json::object();
  doc["stage"] = "decode";
  doc["width"] = 6000;
  // A double keeps its fraction even when whole, so 1.0 stays apart from an integer such as the
  // 6000 above.
  doc["strength"] = 1.0;
  doc["score"] = -std::numeric_limits<double>::infinity();
  doc["nan"] = std::nan("");
  doc["packed"] = ordered_json::array({0, 1023, 512});
  // Empty arrays and objects stay on one line, unlike filled ones.
  doc["warnings"] = ordered_json::array();
  doc["nested"] = ordered_json::object();
  doc["nested"]["ok"] = true;
  doc["nested"]["none"] = nullptr;
  doc["empty"] = ordered_json::object();
  EXPECT_EQ(write_json_pretty(doc),
            "{\n"
            "  \"stage\": \"decode\",\n"
            "  \"width\": 6000,\n"
            "  \"strength\": 1.0,\n"
            "  \"score\": null,\n"
            "  \"nan\": null,\n"
            "  \"packed\": [\n"
            "    0,\n"
            "    1023,\n"
            "    512\n"
            "  ],\n"
            "  \"warnings\": [],\n"
            "  \"nested\": {\n"
            "    \"ok\": true,\n"
            "    \"none\": null\n"
            "  },\n"
            "  \"empty\": {}\n"
            "}");
}

// Plain notation runs from 0.0001 up to 1e15 in these cases; 1e-05 and 1e16 switch to an exponent
// of at least two digits. The sum 0.1 + 0.2 needs 17 digits, because "0.3" would read back as a
// different double.
TEST(JsonWriter, NumbersUseShortestRoundTripFormWithFraction) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.85, "0.85"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_number_literal(c.value), c.text);
  }
}

TEST(JsonWriter, StringsArePureAsciiWithUnicodeEscapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"/tmp/caf\xc3\xa9.dng", "\"/tmp/caf\\u00e9.dng\""},
      {"\xf0\x9f\x93\xb7", "\"\\ud83d\\udcf7\""},  // U+1F4F7 as a surrogate pair
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"bad \xff byte", "\"bad \\ufffd byte\""},
      {"cut \xc3", "\"cut \\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(json_string_literal(c.in), c.out);
  }
}

TEST(JsonWriter, CompactFormHasNoWhitespaceAndParsesBack) {
  ordered_json doc = ordered_json::object();
  doc["stage"] = "failed";
  doc["message"] = "RAW file not found: /x/\xc3\xa9";
  doc["list"] = ordered_json::array({1.5, 2});
  const std::string text = write_json_compact(doc);
  EXPECT_EQ(text, "{\"stage\":\"failed\",\"message\":\"RAW file not found: /x/\\u00e9\",\"list\":[1.5,2]}");
  // Equality holds because the document has no non-finite number or malformed text, which would
  // come back changed.
  EXPECT_EQ(ordered_json::parse(text), doc);
}

}  // namespace
}  // namespace glintrove::common
