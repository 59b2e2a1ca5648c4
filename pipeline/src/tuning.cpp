// Encode tuning: four anchor presets and linear interpolation between them.

#include "glintrove/pipeline/tuning.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "glintrove/common/json_writer.h"
#include "glintrove/pipeline/cli.h"
#include "glintrove/pipeline/errors.h"

namespace glintrove::pipeline {

namespace {

// Lets a strength that differs from a preset only by floating-point rounding still get the
// preset's name.
constexpr double PROFILE_MATCH_TOLERANCE = 1e-9;

double lerp(double start, double end, double ratio) { return start + (end - start) * ratio; }

double clamp_strength(double strength) { return std::clamp(strength, MIN_STRENGTH, MAX_STRENGTH); }

// Goes through the preset's strength, so naming a profile and giving its strength as a number lead
// to the same tuning.
EncodeTuning tuning_for_profile(Profile profile) {
  const std::string_view name = choice_name(profile);
  for (const auto& preset : preset_tunings()) {
    if (preset.profile_name == name) return interpolate_tuning_from_strength(preset.strength);
  }
  // Every profile has its preset row.
  throw PipelineError(fmt::format("Unknown profile {}.", name));
}

}  // namespace

const std::array<EncodeTuning, 4>& preset_tunings() {
  // The rows must stay in strictly ascending strength: interpolation walks neighboring pairs and
  // divides by the difference of their strengths. The defaults below pick rows by position, so
  // moving a row changes them.
  static const std::array<EncodeTuning, 4> presets{{
      {"subtle", -0.25, -0.15, 1.0, 4.0, 1600.0, false},
      {"balanced", 0.0, 0.0, 1.0, 6.0, 1200.0, false},
      {"punchy", 0.5, 0.5, 1.0, 10.0, 900.0, false},
      {"aggressive", 1.0, 0.85, 1.0, 16.0, 700.0, false},
  }};
  return presets;
}

const EncodeTuning& default_tuning() { return preset_tunings()[3]; }
const EncodeTuning& default_web_tuning() { return preset_tunings()[1]; }

std::string infer_profile_name_from_strength(double strength) {
  for (const auto& preset : preset_tunings()) {
    if (std::fabs(preset.strength - strength) <= PROFILE_MATCH_TOLERANCE) return preset.profile_name;
  }
  return "custom";
}

EncodeTuning interpolate_tuning_from_strength(double strength) {
  const double c = clamp_strength(strength);
  const auto& anchors = preset_tunings();
  EncodeTuning tuning;
  // At or beyond either end the whole row is copied, so nothing is extrapolated.
  if (c <= anchors.front().strength) {
    tuning = anchors.front();
  } else if (c >= anchors.back().strength) {
    tuning = anchors.back();
  } else {
    for (std::size_t i = 0; i + 1 < anchors.size(); ++i) {
      const EncodeTuning& lower = anchors[i];
      const EncodeTuning& upper = anchors[i + 1];
      if (lower.strength <= c && c <= upper.strength) {
        // For strength 0.25, between balanced and punchy, the ratio is 0.5: max_content_boost
        // becomes 8.0 (from 6.0 and 10.0) and target_display_nits 1050 (from 1200 and 900).
        const double ratio = (c - lower.strength) / (upper.strength - lower.strength);
        tuning.hdr_ev_offset = lerp(lower.hdr_ev_offset, upper.hdr_ev_offset, ratio);
        tuning.min_content_boost = lerp(lower.min_content_boost, upper.min_content_boost, ratio);
        tuning.max_content_boost = lerp(lower.max_content_boost, upper.max_content_boost, ratio);
        tuning.target_display_nits = lerp(lower.target_display_nits, upper.target_display_nits, ratio);
        // A flag has no value in between, so the lower anchor's is taken.
        tuning.use_multi_channel_gainmap = lower.use_multi_channel_gainmap;
        // An inner anchor's strength belongs to two intervals; the first one wins with ratio 1,
        // which gives the anchor's own values.
        break;
      }
    }
  }
  tuning.strength = c;
  // Derived from the clamped strength, so the name is "custom" unless the strength meets a preset.
  tuning.profile_name = infer_profile_name_from_strength(c);
  return tuning;
}

EncodeTuning resolve_encode_tuning(const PipelineOptions& options) {
  EncodeTuning tuning;
  if (options.strength) {
    const double strength = *options.strength;
    // Written as a negated range test because comparisons with NaN are false; two separate
    // out-of-range tests would let NaN through. An explicit strength takes precedence over a
    // profile, and both over the flavor's default.
    if (!(strength >= MIN_STRENGTH && strength <= MAX_STRENGTH)) {
      // Shortest round-trip form with at least one decimal (1.5, 2.0); a non-finite value as the
      // command line spelled it in most languages.
      std::string shown;
      if (std::isnan(strength))
        shown = "nan";
      else if (std::isinf(strength))
        shown = strength > 0 ? "inf" : "-inf";
      else
        shown = common::json_number_literal(strength);
      throw PipelineError(
          fmt::format("--strength must be between {:.2f} and {:.1f}, got {}.", MIN_STRENGTH, MAX_STRENGTH, shown));
    }
    tuning = interpolate_tuning_from_strength(strength);
  } else if (options.profile) {
    tuning = tuning_for_profile(*options.profile);
  } else {
    tuning = options.output_flavor == OutputFlavor::web_hdr ? default_web_tuning() : default_tuning();
  }
  // Single overrides come last and replace one value each. The strength and profile name still
  // describe the tuning they were applied to.
  if (options.hdr_ev_offset) tuning.hdr_ev_offset = *options.hdr_ev_offset;
  if (options.min_content_boost) tuning.min_content_boost = *options.min_content_boost;
  if (options.max_content_boost) tuning.max_content_boost = *options.max_content_boost;
  if (options.target_display_nits) tuning.target_display_nits = *options.target_display_nits;
  // The option is the opposite of the field: true turns the multi-channel gain map off, and false
  // turns it on.
  if (options.single_channel_gainmap) tuning.use_multi_channel_gainmap = !*options.single_channel_gainmap;
  return tuning;
}

}  // namespace glintrove::pipeline
