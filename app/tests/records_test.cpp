/*
 * Pins the JSON text that the app's records write, the messages their readers return for bad
 * input, and the field helpers that reading goes through. Records are compared as whole dumped
 * strings, so a renamed key, a changed key order or a number written differently fails the test.
 * Readers return either a value or an error text, and the tests compare both sides word for word
 * wherever the wording is the app's own. The last tests cover the nesting limit, which has to act
 * before a very deep document becomes a parsed value.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "glintrove/app/lib/command_table.h"
#include "glintrove/app/models/json_fields.h"
#include "glintrove/app/models/pair.h"
#include "glintrove/app/models/update.h"
#include "test_app_handle.h"

namespace glintrove::app {
namespace {

using ::testing::StartsWith;
using testing::TestAppHandle;

TEST(StrengthConfigCommand, AnswersTheRangeAndPresetsExactly) {
  TestAppHandle handle;
  // The command takes no arguments, and an empty object here and null further down must both be
  // accepted and give the same answer.
  auto first = command_table().dispatch(handle, "strength_config", Json::object());
  ASSERT_TRUE(first.has_value()) << first.error();
  // The whole text is compared, so order and number format count: the strengths must stay floating
  // point, since an integer 1 would be dumped as 1 and not as 1.0.
  EXPECT_EQ(first->dump(),
            R"({"minStrength":-0.25,"maxStrength":1.0,"defaultStrength":1.0,"defaultLabel":"Aggressive","presets":[)"
            R"({"label":"Subtle","strength":-0.25},{"label":"Balanced","strength":0.0},)"
            R"({"label":"Punchy","strength":0.5},{"label":"Aggressive","strength":1.0}]})");
  auto second = command_table().dispatch(handle, "strength_config", nullptr);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->dump(), second->dump());
  // Reads the bounds from the answer itself, so a preset added later outside minStrength to
  // maxStrength fails even when the expected text above was updated along with it.
  for (const auto& preset : (*first)["presets"]) {
    EXPECT_GE(preset["strength"].get<double>(), (*first)["minStrength"].get<double>());
    EXPECT_LE(preset["strength"].get<double>(), (*first)["maxStrength"].get<double>());
  }
}

TEST(PairRecords, WriteEveryKeyInOrder) {
  const std::vector<std::pair<PairStatus, std::string>> statuses = {
      {PairStatus::pending, "Pending"},  {PairStatus::processing, "Processing"}, {PairStatus::done, "Done"},
      {PairStatus::info, "Info"},        {PairStatus::warning, "Warning"},       {PairStatus::error, "Error"},
      {PairStatus::canceled, "Canceled"}};
  for (const auto& [status, name] : statuses) EXPECT_EQ(pair_status_name(status), name);

  // Empty lists must be written as [] and not be left out or turned into null, so a reader can
  // loop over them without checking first.
  ScanFolderResponse empty{.folder_path = "/x", .pairs = {}, .unmatched_dngs = {}, .unmatched_jpegs = {}};
  EXPECT_EQ(to_json(empty).dump(), R"({"folderPath":"/x","pairs":[],"unmatchedDngs":[],"unmatchedJpegs":[]})");
}

TEST(UpdateManifestRecord, ReadsOptionalMembersAndRejectsBadOnes) {
  // The unknown member `extra` must not make reading fail, so a manifest can gain fields without
  // breaking programs that already read it.
  auto full = update_manifest_from_json(Json::parse(
      R"({"latestVersion":"1.4.0","publishedAt":"2025-01-02","downloadUrl":"https://x/d","releaseNotes":["a","b"],"extra":1})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->latest_version, "1.4.0");
  EXPECT_EQ(full->published_at, "2025-01-02");
  EXPECT_EQ(full->download_url, "https://x/d");
  EXPECT_EQ(full->release_notes, (std::vector<std::string>{"a", "b"}));

  // A member set to null and a member that is missing count as the same thing: publishedAt is null
  // here, downloadUrl is absent, and both end up without a value. Missing release notes become an
  // empty list.
  auto bare = update_manifest_from_json(Json::parse(R"({"latestVersion":"1.4.0","publishedAt":null})"));
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_FALSE(bare->published_at.has_value());
  EXPECT_FALSE(bare->download_url.has_value());
  EXPECT_TRUE(bare->release_notes.empty());

  // The error text leads to the bad value from the outside in: first the field, then the item,
  // counted from 0. In ["a",2] the string is item 0, so the number is reported as item 1. A
  // missing field and a document that is not a map have no value inside a field to point at, so
  // they carry no such prefix.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"publishedAt":"x"})", "missing field `latestVersion`"},
      {R"({"latestVersion":1.4})", "field `latestVersion`: invalid type: floating point `1.4`, expected a string"},
      {R"({"latestVersion":"1","releaseNotes":"one"})",
       R"(field `releaseNotes`: invalid type: string "one", expected a sequence)"},
      {R"({"latestVersion":"1","releaseNotes":["a",2]})",
       "field `releaseNotes`: item 1: invalid type: integer `2`, expected a string"},
      {R"(["latestVersion"])", "invalid type: sequence, expected a map"},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    auto manifest = update_manifest_from_json(Json::parse(text));
    ASSERT_FALSE(manifest.has_value());
    EXPECT_EQ(manifest.error(), error);
  }
}

TEST(UpdateCheckResultRecord, WritesAbsentValuesAsNull) {
  UpdateCheckResult result{.current_version = "1.3.4",
                           .latest_version = "1.3.5",
                           .update_available = true,
                           .published_at = std::nullopt,
                           .download_url = "https://d",
                           .release_notes = {}};
  // The absent date is written as null and keeps its key, so the set of keys is the same whether
  // or not a value is known.
  EXPECT_EQ(to_json(result).dump(),
            R"({"currentVersion":"1.3.4","latestVersion":"1.3.5","updateAvailable":true,"publishedAt":null,)"
            R"("downloadUrl":"https://d","releaseNotes":[]})");
}

enum class Colour { red, green };
// Two spellings may share one value when reading. For writing, the first entry with that value
// decides, so swapping the first two rows would turn the written "red" into "Red".
constexpr EnumName<Colour> COLOUR_NAMES[] = {{"red", Colour::red}, {"Red", Colour::red}, {"green", Colour::green}};

TEST(JsonFields, EnumsAcceptListedSpellingsOnly) {
  EXPECT_EQ(read_enum<Colour>(Json("Red"), COLOUR_NAMES), Colour::red);
  EXPECT_EQ(read_enum<Colour>(Json("green"), COLOUR_NAMES), Colour::green);
  // Differs from a listed spelling by case alone and is still refused. The message lists the
  // spellings in table order.
  auto unknown = read_enum<Colour>(Json("Green"), COLOUR_NAMES);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "unknown variant `Green`, expected one of `red`, `Red`, `green`");
  auto member = optional_enum<Colour>(Json{{"colour", true}}, "colour", COLOUR_NAMES);
  ASSERT_FALSE(member.has_value());
  EXPECT_EQ(member.error(), "field `colour`: invalid type: boolean `true`, expected a string");
  // There are two layers here: the outer one says whether reading worked, the inner one whether
  // there was a value. Null is a successful read without a value, unlike the wrong type above,
  // which is an error.
  auto absent = optional_enum<Colour>(Json{{"colour", nullptr}}, "colour", COLOUR_NAMES);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(enum_name(Colour::red, std::span<const EnumName<Colour>>(COLOUR_NAMES)), "red");
}

TEST(JsonFields, TextIsParsedWholeOrNamesWhatIsWrong) {
  // In the expected value the inner list stays an array because its first element is a number. The
  // JSON library turns a braced list into an object when each of its elements is a pair that
  // starts with a string.
  EXPECT_EQ(parse_json_text(R"({"a":[1,"b"]})").value(), (Json{{"a", {1, "b"}}}));
  // Three ways to be incomplete: text cut off in the middle, a valid value followed by more text,
  // and no text at all. Just the start of the message is compared because the rest is the JSON
  // library's wording.
  for (const char* text : {R"({"a":)", "{} x", ""}) {
    SCOPED_TRACE(text);
    const auto parsed = parse_json_text(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_THAT(parsed.error(), StartsWith("parse error at line 1, column "));  // the library's tag is gone
  }
  // A record reader chained on: its own failure text comes through unchanged.
  EXPECT_EQ(read_json_text("[]", update_manifest_from_json).error(), "invalid type: sequence, expected a map");
}

TEST(JsonFields, NumbersAcceptIntegers) {
  auto integer = optional_number(Json{{"strength", 1}}, "strength");
  ASSERT_TRUE(integer.has_value());
  // The first star unwraps the result, the second the optional number. The integer 1 arrives as
  // the double 1.0.
  EXPECT_EQ(**integer, 1.0);
  auto text = optional_number(Json{{"strength", "1"}}, "strength");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), R"(field `strength`: invalid type: string "1", expected a number)");
}

TEST(JsonFields, NestingCountsArraysAndObjectsOutsideStrings) {
  const struct {
    const char* text;
    std::size_t limit;
    bool within;
  } cases[] = {
      {"[[{}]]", 3, true},
      {"[[{}]]", 2, false},
      {R"({"a":[1,{"b":[]}]})", 4, true},
      {R"({"a":[1,{"b":[]}]})", 3, false},
      {R"(["[[[{{{"])", 1, true},
      {R"(["\"[[[", "\\", []])", 2, true},
      {R"(["\"[[[", "\\", []])", 1, false},
      {"]]]][", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_nesting_within(c.text, c.limit), c.within);
  }
}

TEST(JsonFields, ParsingRefusesDocumentsNestedTooDeep) {
  // Builds that many openers followed by as many closers, so the nesting depth equals the
  // argument.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly at the limit is still accepted. The size is 1 because the outermost array holds just
  // the next array.
  EXPECT_EQ(parse_json(nested(MAX_JSON_NESTING)).size(), 1u);
  // Deep enough to exhaust the stack when the parsed value is copied.
  for (const std::size_t depth : {MAX_JSON_NESTING + 1, std::size_t{200000}}) {
    SCOPED_TRACE(depth);
    try {
      (void)parse_json(nested(depth));
      ADD_FAILURE() << "accepted";
    } catch (const Json::parse_error& error) {
      // The position is that of the first opener beyond the limit, counted from 1. It is the same
      // for both depths, which shows that the check stops there and does not depend on how much
      // text follows.
      EXPECT_EQ(json_error_text(error), fmt::format("parse error at byte {}: JSON nested deeper than {} levels",
                                                    MAX_JSON_NESTING + 1, MAX_JSON_NESTING));
    }
  }
}

}  // namespace
}  // namespace glintrove::app
