#pragma once
// The strength slider's range and its named presets, as the page receives them from `strength_config`.
// They mirror the pipeline's strength range and anchor strengths.

#include <string>
#include <vector>

#include "glintrove/app/models/json_fields.h"

namespace glintrove::app {

struct StrengthPreset {
  std::string label;
  double strength = 0.0;
};

struct StrengthConfig {
  double min_strength = 0.0;
  double max_strength = 0.0;
  double default_strength = 0.0;
  std::string default_label;
  std::vector<StrengthPreset> presets;
};

// -0.25..1.0, default 1.0 "Aggressive"; presets Subtle -0.25, Balanced 0.0, Punchy 0.5, Aggressive 1.0.
// Built anew on every call.
[[nodiscard]] StrengthConfig strength_config();

[[nodiscard]] Json to_json(const StrengthPreset& preset);
[[nodiscard]] Json to_json(const StrengthConfig& config);

}  // namespace glintrove::app
