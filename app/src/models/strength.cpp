/*
 * Supplies the fixed strength range, default and named presets, and writes them as JSON.
 */
#include "glintrove/app/models/strength.h"

namespace glintrove::app {

// The values depend on each other: the presets must stay within -0.25 to 1.0, and the default
// label must name the preset holding the default strength, here "Aggressive" at 1.0.
StrengthConfig strength_config() {
  return StrengthConfig{
      .min_strength = -0.25,
      .max_strength = 1.0,
      .default_strength = 1.0,
      .default_label = "Aggressive",
      .presets = {{"Subtle", -0.25}, {"Balanced", 0.0}, {"Punchy", 0.5}, {"Aggressive", 1.0}},
  };
}

Json to_json(const StrengthPreset& preset) {
  Json out = Json::object();
  out["label"] = preset.label;
  out["strength"] = preset.strength;
  return out;
}

Json to_json(const StrengthConfig& config) {
  Json presets = Json::array();
  for (const auto& preset : config.presets) presets.push_back(to_json(preset));
  Json out = Json::object();
  out["minStrength"] = config.min_strength;
  out["maxStrength"] = config.max_strength;
  out["defaultStrength"] = config.default_strength;
  out["defaultLabel"] = config.default_label;
  out["presets"] = std::move(presets);
  return out;
}

}  // namespace glintrove::app
