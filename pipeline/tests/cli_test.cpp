/*
 * Pins down the contract of the pipeline's command line: which argument lists parse_args accepts,
 * where the values land, and how refusals and the usage text are worded. parse_args takes the
 * words without a program name and returns a result that tests true on success and otherwise holds
 * its message in error(). Option syntax, number format and choice words are settled at that stage,
 * but NaN still parses as a strength. The last part goes below parse_args to the choice_names
 * tables, checking that parse_choice and choice_name are inverses over them.
 */
#include "glintrove/pipeline/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace glintrove::pipeline {
namespace {

using ::testing::HasSubstr;

// Puts a valid raw and JPEG pair in front, so a refusal can only come from the extra words. The
// pair has to come first: with {"--output-dir"} as extra, that option then ends the list and
// really lacks a value, whereas in front it would be followed by "--raw".
std::vector<std::string> with_pair(std::vector<std::string> extra) {
  std::vector<std::string> args{"--raw", "a.dng", "--jpg", "a.jpg"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(ParseArgs, DefaultsOfAMinimalCommandLine) {
  const auto parsed = parse_args(with_pair({}));
  // ASSERT leaves the test here on a refusal, before the lines below read through a result that
  // has no options in it. The streamed error shows up only on failure.
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->raw, "a.dng");
  EXPECT_EQ(parsed->jpg, "a.jpg");
  EXPECT_EQ(parsed->stage, Stage::decode);
  EXPECT_EQ(parsed->output_flavor, OutputFlavor::ultrahdr);
  EXPECT_EQ(parsed->apple_mpf_layout, AppleMpfLayout::three_image);
  EXPECT_EQ(parsed->apple_gcontainer_mode, GContainerMode::strip);
  EXPECT_EQ(parsed->gainmap_scale, 2);
  EXPECT_EQ(parsed->gainmap_quality, 85);
  EXPECT_EQ(parsed->apple_gain_boost_ev, 0.0);
  EXPECT_EQ(parsed->raw_source, RawSource::libraw);  // Apple RAW cannot run on this platform
  // This field has three states: unset when neither flag is given, true for
  // --single-channel-gainmap and false for --multi-channel-gainmap. has_value() is what tells "not
  // asked" from an explicit false.
  EXPECT_FALSE(parsed->single_channel_gainmap.has_value());
  // The optional members count by presence, not by value, so a strength of 0 would also trip this
  // check.
  EXPECT_FALSE(parsed->strength || parsed->profile || parsed->output_dir || parsed->json || parsed->progress);
}

// Mixes the two spellings, "--dng=x.dng" and "--jpg x.jpg", which must behave alike. Where the
// defaults are pinned above, the values differ from them (scale 4 against 2, quality 90 against
// 85), so an option that is parsed but never stored shows up. "-0.125" and "-0.5" also show that a
// leading minus does not turn a number into an option.
TEST(ParseArgs, EveryOptionReachesItsField) {
  const auto parsed = parse_args({"--dng=x.dng",
                                  "--jpg",
                                  "x.jpg",
                                  "--stage",
                                  "full",
                                  "--output-flavor",
                                  "web-hdr",
                                  "--apple-mpf-layout",
                                  "two-image",
                                  "--apple-gcontainer-mode=keep",
                                  "--output-dir",
                                  "out",
                                  "--output-raw",
                                  "r.raw",
                                  "--output-jpg",
                                  "o.jpg",
                                  "--profile",
                                  "punchy",
                                  "--strength",
                                  "-0.125",
                                  "--gainmap-scale",
                                  "4",
                                  "--gainmap-quality",
                                  "90",
                                  "--min-content-boost",
                                  "1.5",
                                  "--max-content-boost",
                                  "12",
                                  "--target-display-nits",
                                  "1000",
                                  "--hdr-ev-offset",
                                  "-0.5",
                                  "--apple-gain-boost-ev",
                                  "1",
                                  "--apple-native-helper",
                                  "h",
                                  "--raw-source",
                                  "apple-raw",
                                  "--apple-raw-helper",
                                  "p",
                                  "--multi-channel-gainmap",
                                  "--json",
                                  "--verbose",
                                  "--progress"});
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_FALSE(parsed->raw);
  EXPECT_EQ(parsed->dng, "x.dng");
  EXPECT_EQ(parsed->stage, Stage::full);
  EXPECT_EQ(parsed->output_flavor, OutputFlavor::web_hdr);
  EXPECT_EQ(parsed->apple_mpf_layout, AppleMpfLayout::two_image);
  EXPECT_EQ(parsed->apple_gcontainer_mode, GContainerMode::keep);
  EXPECT_EQ(parsed->output_dir, "out");
  EXPECT_EQ(parsed->output_raw, "r.raw");
  EXPECT_EQ(parsed->output_jpg, "o.jpg");
  EXPECT_EQ(parsed->profile, Profile::punchy);
  // Exact comparison works because -0.125, like 1.5 and -0.5 below, has an exact binary form. A
  // value such as 0.1 would only match if both sides rounded the same way.
  EXPECT_EQ(parsed->strength, -0.125);
  EXPECT_EQ(parsed->gainmap_scale, 4);
  EXPECT_EQ(parsed->gainmap_quality, 90);
  EXPECT_EQ(parsed->min_content_boost, 1.5);
  EXPECT_EQ(parsed->max_content_boost, 12.0);
  EXPECT_EQ(parsed->target_display_nits, 1000.0);
  EXPECT_EQ(parsed->hdr_ev_offset, -0.5);
  EXPECT_EQ(parsed->apple_gain_boost_ev, 1.0);
  EXPECT_EQ(parsed->apple_native_helper, "h");
  // Naming apple-raw is accepted even though the default here is libraw: parsing checks the word,
  // not whether the source can run.
  EXPECT_EQ(parsed->raw_source, RawSource::apple_raw);
  EXPECT_EQ(parsed->apple_raw_helper, "p");
  // An unset optional does not compare equal to false, so this fails if the flag was dropped.
  EXPECT_EQ(parsed->single_channel_gainmap, false);
  EXPECT_TRUE(parsed->json && parsed->verbose && parsed->progress);
}

TEST(ParseArgs, NonFiniteStrengthParsesSoThatTheRangeCheckRefusesIt) {
  const auto parsed = parse_args(with_pair({"--strength", "nan"}));
  ASSERT_TRUE(parsed);
  // NaN is unequal even to itself, so EXPECT_EQ could not verify it.
  EXPECT_TRUE(std::isnan(*parsed->strength));
  EXPECT_EQ(parse_args(with_pair({"--single-channel-gainmap"}))->single_channel_gainmap, true);
}

// Each row pairs a refused command line with a fragment its message must contain. Numbers must use
// up the whole word: "1.5x" is refused instead of read as 1.5, and "2.5" is not cut down to 2 for
// an integer option. A word like "--json" is not taken as the value of the option before it, and a
// plain flag accepts no "=value".
TEST(ParseArgs, InvalidCommandLinesAreRefusedWithAReason) {
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"--raw", "a.dng"}, "--jpg"},
      {{"--jpg", "a.jpg"}, "--raw --dng"},
      {{"--raw", "a", "--dng", "b", "--jpg", "c"}, "--dng: not allowed with argument --raw"},
      {with_pair({"--single-channel-gainmap", "--multi-channel-gainmap"}), "--multi-channel-gainmap: not allowed"},
      {with_pair({"--bogus"}), "unrecognized arguments: --bogus"},
      {with_pair({"stray"}), "unrecognized arguments: stray"},
      {with_pair({"--stage", "encode"}), "argument --stage: invalid choice: 'encode'"},
      {with_pair({"--output-flavor", "hdr"}), "--output-flavor: invalid choice"},
      {with_pair({"--profile", "loud"}), "--profile: invalid choice"},
      {with_pair({"--raw-source", "dcraw"}), "--raw-source: invalid choice"},
      {with_pair({"--apple-mpf-layout", "one-image"}), "--apple-mpf-layout: invalid choice"},
      {with_pair({"--apple-gcontainer-mode", "drop"}), "--apple-gcontainer-mode: invalid choice"},
      {with_pair({"--strength", "strong"}), "argument --strength: invalid number value: 'strong'"},
      {with_pair({"--max-content-boost", "1.5x"}), "--max-content-boost: invalid number"},
      {with_pair({"--gainmap-scale", "2.5"}), "argument --gainmap-scale: invalid integer value: '2.5'"},
      {with_pair({"--gainmap-quality", ""}), "--gainmap-quality: invalid integer"},
      {with_pair({"--output-dir"}), "argument --output-dir: expected one argument"},
      {with_pair({"--output-dir", "--json"}), "argument --output-dir: expected one argument"},
      {with_pair({"--json=yes"}), "--json: ignored explicit argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto parsed = parse_args(c.args);
    // ASSERT ends the whole test at the first row that is accepted, so later rows do not run;
    // error() is only read from a refused result.
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error(), HasSubstr(c.reason));
  }
}

// Compares the full message, so the order of the words counts too. It is not always alphabetical
// ('two-image' precedes 'three-image') and matches the braces in the usage text. Adding a word to
// one of these options means updating both tests.
TEST(ParseArgs, ChoiceRefusalsListEveryWordOfTheOption) {
  const struct {
    const char* option;
    const char* expected;
  } cases[] = {
      {"--stage", "argument --stage: invalid choice: 'x' (choose from 'decode', 'full')"},
      {"--output-flavor",
       "argument --output-flavor: invalid choice: 'x' (choose from 'ultrahdr', 'web-hdr', 'apple-friendly', "
       "'apple-native')"},
      {"--apple-mpf-layout",
       "argument --apple-mpf-layout: invalid choice: 'x' (choose from 'two-image', 'three-image')"},
      {"--apple-gcontainer-mode",
       "argument --apple-gcontainer-mode: invalid choice: 'x' (choose from 'strip', 'keep')"},
      {"--profile",
       "argument --profile: invalid choice: 'x' (choose from 'aggressive', 'balanced', 'punchy', 'subtle')"},
      {"--raw-source", "argument --raw-source: invalid choice: 'x' (choose from 'apple-raw', 'libraw')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const auto parsed = parse_args(with_pair({c.option, "x"}));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.expected);
  }
}

// Compared character for character, including line breaks, indentation and the final newline. The
// bars mirror rules tested above: --raw excludes --dng, and the single-channel flag excludes the
// multi-channel one.
TEST(UsageText, ListsTheChoicesInItsFixedLayout) {
  EXPECT_EQ(usage_text(),
            "usage: glintrove-hdr-pipeline (--raw PATH | --dng PATH) --jpg PATH [--stage {decode,full}]\n"
            "                              [--output-flavor {ultrahdr,web-hdr,apple-friendly,apple-native}]\n"
            "                              [--apple-mpf-layout {two-image,three-image}]\n"
            "                              [--apple-gcontainer-mode {strip,keep}] [--output-dir PATH]\n"
            "                              [--output-raw PATH] [--output-jpg PATH]\n"
            "                              [--profile {aggressive,balanced,punchy,subtle}] [--strength NUMBER]\n"
            "                              [--gainmap-scale INTEGER] [--gainmap-quality INTEGER]\n"
            "                              [--min-content-boost NUMBER] [--max-content-boost NUMBER]\n"
            "                              [--target-display-nits NUMBER] [--hdr-ev-offset NUMBER]\n"
            "                              [--apple-gain-boost-ev NUMBER] [--apple-native-helper PATH]\n"
            "                              [--raw-source {apple-raw,libraw}] [--apple-raw-helper PATH]\n"
            "                              [--single-channel-gainmap | --multi-channel-gainmap]\n"
            "                              [--json] [--verbose] [--progress]\n");
}

// Every word reads back as the value that writes it, and no two values share a word.
template <typename E>
void expect_words_round_trip() {
  for (const auto& entry : choice_names<E>) {
    SCOPED_TRACE(std::string(entry.name));
    // The enum type is spelled out because a word alone cannot tell the compiler which table to
    // search; choice_name deduces it from the value.
    EXPECT_EQ(parse_choice<E>(entry.name), entry.value);
    // A second word for the same value would fail here, since choice_name gives back one word per
    // value.
    EXPECT_EQ(choice_name(entry.value), entry.name);
  }
}

TEST(Choices, EveryWordRoundTrips) {
  expect_words_round_trip<Stage>();
  expect_words_round_trip<OutputFlavor>();
  expect_words_round_trip<AppleMpfLayout>();
  expect_words_round_trip<GContainerMode>();
  expect_words_round_trip<RawSource>();
  expect_words_round_trip<Profile>();
  // No option in the usage text takes an AlignMethod, so this is the one place here where its
  // words are checked.
  expect_words_round_trip<AlignMethod>();
  // Matching is case-sensitive: "Ultrahdr" differs from the valid "ultrahdr" in one letter and
  // yields no value, not a default.
  EXPECT_FALSE(parse_choice<OutputFlavor>("Ultrahdr"));
  EXPECT_FALSE(parse_choice<OutputFlavor>(""));
}

}  // namespace
}  // namespace glintrove::pipeline
