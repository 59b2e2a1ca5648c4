// The HDR strength readout: the preset it matches, or "Custom", and the percentage.
import type { StrengthPreset } from '../../api/types';

export function presetMatches(preset: StrengthPreset, strength: number): boolean {
  return Math.abs(preset.strength - strength) < 0.001;
}

function percent(strength: number): string {
  // Math.round(-0.4) is -0, which prints as "0".
  return `${Math.round(strength * 100)}%`;
}

export interface StrengthReadout {
  name: string;
  percent: string;
}

export function strengthReadout(strength: number, presets: readonly StrengthPreset[]): StrengthReadout {
  const preset = presets.find((candidate) => presetMatches(candidate, strength));
  return { name: preset ? preset.label : `Custom ${percent(strength)}`, percent: percent(strength) };
}
