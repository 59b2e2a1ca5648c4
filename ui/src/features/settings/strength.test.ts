import { describe, expect, it } from 'vitest';
import { presetMatches, strengthReadout } from './strength';

const PRESETS = [
  { label: 'Subtle', strength: -0.25 },
  { label: 'Balanced', strength: 0 },
  { label: 'Punchy', strength: 0.5 },
  { label: 'Aggressive', strength: 1 },
];

describe('strength readout', () => {
  it.each([
    [1, 'Aggressive', '100%'],
    [0, 'Balanced', '0%'],
    [-0.25, 'Subtle', '-25%'],
    [0.37, 'Custom 37%', '37%'],
    [0.5009, 'Punchy', '50%'],
    [0.502, 'Custom 50%', '50%'],
    [-0.004, 'Custom 0%', '0%'],
  ])('%s reads %s at %s', (strength, name, percent) => {
    expect(strengthReadout(strength, PRESETS)).toEqual({ name, percent });
  });

  it('names every value Custom while no presets are loaded', () => {
    expect(strengthReadout(1, [])).toEqual({ name: 'Custom 100%', percent: '100%' });
  });

  it('marks no preset active for a value between them', () => {
    expect(PRESETS.filter((preset) => presetMatches(preset, 0.37))).toEqual([]);
    expect(PRESETS.filter((preset) => presetMatches(preset, 1))).toEqual([PRESETS[3]]);
  });
});
