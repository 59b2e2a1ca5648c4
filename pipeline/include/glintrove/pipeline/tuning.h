#pragma once
// How a strength, a named profile or the defaults become the gain-map encoder's tuning.

#include <array>
#include <string>

namespace glintrove::pipeline {

struct PipelineOptions;

struct EncodeTuning {
  std::string profile_name;  // "subtle", "balanced", "punchy", "aggressive" or "custom"
  double strength = 0.0;
  double hdr_ev_offset = 0.0;  // EV added to the HDR intent only
  double min_content_boost = 1.0;
  double max_content_boost = 1.0;
  double target_display_nits = 0.0;
  bool use_multi_channel_gainmap = false;
};

inline constexpr double MIN_STRENGTH = -0.25;
inline constexpr double MAX_STRENGTH = 1.0;

// The anchor presets in the order subtle, balanced, punchy, aggressive.
[[nodiscard]] const std::array<EncodeTuning, 4>& preset_tunings();
// The "aggressive" row, used when neither strength nor profile is given (all flavors but "web-hdr").
[[nodiscard]] const EncodeTuning& default_tuning();
// The "balanced" row, the default for "web-hdr".
[[nodiscard]] const EncodeTuning& default_web_tuning();

// The tuning for a strength: clamped to the range, interpolated linearly between the neighbouring anchors.
[[nodiscard]] EncodeTuning interpolate_tuning_from_strength(double strength);
// The first anchor within 1e-09 of the strength, else "custom".
[[nodiscard]] std::string infer_profile_name_from_strength(double strength);
// The run's tuning from --strength, --profile, the flavor's default and the overrides. Throws
// PipelineError for a --strength outside the range (also one that is not finite).
[[nodiscard]] EncodeTuning resolve_encode_tuning(const PipelineOptions& options);

}  // namespace glintrove::pipeline
