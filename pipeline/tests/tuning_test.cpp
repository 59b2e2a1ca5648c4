/*
 * Checks how command-line options become the numbers that steer the encoder. A strength is placed
 * on a line of named anchors (subtle -0.25, balanced 0, punchy 0.5, aggressive 1), and values
 * between two anchors are interpolated linearly. resolve_encode_tuning picks the strength from the
 * options, refuses one out of range and applies overrides last, while
 * interpolate_tuning_from_strength clamps instead of refusing.
 */
#include "glintrove/pipeline/tuning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "glintrove/pipeline/cli.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/testing/failure_text.h"

namespace glintrove::pipeline {
namespace {

// With neither strength nor profile given, the flavor alone decides the anchor, so the tests can
// vary one input at a time.
PipelineOptions options_with(std::optional<double> strength, std::optional<Profile> profile = {},
                             OutputFlavor flavor = OutputFlavor::ultrahdr) {
  PipelineOptions options;
  options.raw = "a.dng";
  options.jpg = "a.jpg";
  options.strength = strength;
  options.profile = profile;
  options.output_flavor = flavor;
  return options;
}

TEST(EncodeTuning, StrengthsMapOntoTheAnchorsAndBetweenThem) {
  // Strength 0.25 lies halfway between balanced (offset 0, boost 6, 1200 nits) and punchy (0.5,
  // 10, 900), which gives 0.25, 8 and 1050. Likewise 0.75 is halfway from punchy to aggressive:
  // (0.5 + 0.85) / 2 = 0.675, (10 + 16) / 2 = 13 and (900 + 700) / 2 = 800.
  const struct {
    PipelineOptions options;
    const char* profile;
    double strength, offset, max_boost, nits;
  } cases[] = {
      {options_with(std::nullopt), "aggressive", 1.0, 0.85, 16.0, 700.0},
      {options_with(std::nullopt, std::nullopt, OutputFlavor::web_hdr), "balanced", 0.0, 0.0, 6.0, 1200.0},
      {options_with(std::nullopt, std::nullopt, OutputFlavor::apple_native), "aggressive", 1.0, 0.85, 16.0, 700.0},
      {options_with(0.25), "custom", 0.25, 0.25, 8.0, 1050.0},
      {options_with(0.75), "custom", 0.75, 0.675, 13.0, 800.0},
      {options_with(-0.125), "custom", -0.125, -0.075, 5.0, 1400.0},
      {options_with(0.5), "punchy", 0.5, 0.5, 10.0, 900.0},
      {options_with(0.5000000001), "punchy", 0.5000000001, 0.5, 10.0, 900.0},
      {options_with(-0.25), "subtle", -0.25, -0.15, 4.0, 1600.0},
      {options_with(1.0), "aggressive", 1.0, 0.85, 16.0, 700.0},
      {options_with(std::nullopt, Profile::subtle, OutputFlavor::web_hdr), "subtle", -0.25, -0.15, 4.0, 1600.0},
      {options_with(0.0, Profile::aggressive), "balanced", 0.0, 0.0, 6.0, 1200.0},  // strength wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.profile << " " << c.strength);
    const EncodeTuning tuning = resolve_encode_tuning(c.options);
    EXPECT_EQ(tuning.profile_name, c.profile);
    // Strength is compared almost exactly, so 0.5000000001 has to come back unrounded although its
    // name is already "punchy".
    EXPECT_DOUBLE_EQ(tuning.strength, c.strength);
    EXPECT_NEAR(tuning.hdr_ev_offset, c.offset, 1e-9);
    EXPECT_DOUBLE_EQ(tuning.min_content_boost, 1.0);
    EXPECT_NEAR(tuning.max_content_boost, c.max_boost, 1e-7);
    // The tolerance leaves room for that case: 1e-10 above punchy moves the nits by 400 * 1e-10 =
    // 4e-8.
    EXPECT_NEAR(tuning.target_display_nits, c.nits, 1e-6);
    EXPECT_FALSE(tuning.use_multi_channel_gainmap);
  }
}

TEST(EncodeTuning, OverridesChangeValuesButNotProfileOrStrength) {
  // Punchy alone would give boost 10, 900 nits and offset 0.5; each is replaced below, while name
  // and strength still tell which anchor was chosen.
  PipelineOptions options = options_with(std::nullopt, Profile::punchy);
  options.max_content_boost = 12.0;
  options.min_content_boost = 1.25;
  options.target_display_nits = 2000.0;
  options.hdr_ev_offset = -3.0;  // not range-checked
  options.single_channel_gainmap = false;
  const EncodeTuning tuning = resolve_encode_tuning(options);
  EXPECT_EQ(tuning.profile_name, "punchy");
  EXPECT_EQ(tuning.strength, 0.5);
  EXPECT_EQ(tuning.max_content_boost, 12.0);
  EXPECT_EQ(tuning.min_content_boost, 1.25);
  EXPECT_EQ(tuning.target_display_nits, 2000.0);
  EXPECT_EQ(tuning.hdr_ev_offset, -3.0);
  EXPECT_TRUE(tuning.use_multi_channel_gainmap);

  // The flag has three states: unset and true both give a single-channel map, and only an explicit
  // false gives a multi-channel one.
  PipelineOptions multi = options_with(std::nullopt);
  multi.single_channel_gainmap = false;
  const EncodeTuning multi_tuning = resolve_encode_tuning(multi);
  EXPECT_EQ(multi_tuning.profile_name, "aggressive");
  EXPECT_TRUE(multi_tuning.use_multi_channel_gainmap);
  multi.single_channel_gainmap = true;
  EXPECT_FALSE(resolve_encode_tuning(multi).use_multi_channel_gainmap);
}

TEST(EncodeTuning, StrengthOutsideTheRangeIsRefusedWithTheExactText) {
  // The number keeps a decimal part when it is whole (2.0) and turns to exponent form when large
  // (1e+16). NaN needs its own case because it compares false with both limits.
  const struct {
    double strength;
    const char* message;
  } cases[] = {
      {1.5, "--strength must be between -0.25 and 1.0, got 1.5."},
      {2.0, "--strength must be between -0.25 and 1.0, got 2.0."},
      {1.01, "--strength must be between -0.25 and 1.0, got 1.01."},
      {-0.26, "--strength must be between -0.25 and 1.0, got -0.26."},
      {-1.0, "--strength must be between -0.25 and 1.0, got -1.0."},
      {1e16, "--strength must be between -0.25 and 1.0, got 1e+16."},
      {std::numeric_limits<double>::quiet_NaN(), "--strength must be between -0.25 and 1.0, got nan."},
      {std::numeric_limits<double>::infinity(), "--strength must be between -0.25 and 1.0, got inf."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A valid profile is passed as well, to show that it does not rescue a bad strength.
    EXPECT_EQ(glintrove::testing::failure_text<PipelineError>(
                  [&] { (void)resolve_encode_tuning(options_with(c.strength, Profile::subtle)); }),
              c.message);
  }
}

TEST(EncodeTuning, InterpolationClampsAndInfersNames) {
  // Out-of-range input lands on the nearest end: 7 becomes 1.0, and -3 becomes -0.25 with its
  // boost of 4.
  EXPECT_EQ(interpolate_tuning_from_strength(7.0).profile_name, "aggressive");
  EXPECT_EQ(interpolate_tuning_from_strength(7.0).strength, 1.0);
  EXPECT_EQ(interpolate_tuning_from_strength(-3.0).max_content_boost, 4.0);
  // A name is kept only very close to its anchor: 1e-10 away still counts, 2e-9 away does not.
  EXPECT_EQ(infer_profile_name_from_strength(0.0 + 2e-9), "custom");
  EXPECT_EQ(infer_profile_name_from_strength(-0.25 + 1e-10), "subtle");
}

}  // namespace
}  // namespace glintrove::pipeline
