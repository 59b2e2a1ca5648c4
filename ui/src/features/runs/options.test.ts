import { describe, expect, it } from 'vitest';
import { DEFAULT_SETTINGS, type SettingsState } from '../settings/model';
import { newJobId, processOptions } from './options';

const SETTINGS: SettingsState = {
  ...DEFAULT_SETTINGS,
  sourceFolder: '/Shoots/Day1',
  outputFolder: '/Exports',
  outputFolderChosen: true,
  skipExisting: true,
  strengths: { ultraHdr: 0.8, webHdr: 0.25 },
};

describe('options of a run', () => {
  it.each<[string, Partial<SettingsState>, boolean, object]>([
    [
      'single pair never skips',
      {},
      false,
      { strength: 0.8, outputMode: 'separateFolder', outputFlavor: 'ultraHdr', outputDir: '/Exports', skipExisting: false, jobId: 'J' },
    ],
    [
      'batch carries skip existing',
      {},
      true,
      { strength: 0.8, outputMode: 'separateFolder', outputFlavor: 'ultraHdr', outputDir: '/Exports', skipExisting: true, jobId: 'J' },
    ],
    [
      'batch with skipping off',
      { skipExisting: false },
      true,
      { strength: 0.8, outputMode: 'separateFolder', outputFlavor: 'ultraHdr', outputDir: '/Exports', skipExisting: false, jobId: 'J' },
    ],
    [
      'alongside originals sends no output folder',
      { outputMode: 'alongsideOriginals' },
      true,
      { strength: 0.8, outputMode: 'alongsideOriginals', outputFlavor: 'ultraHdr', skipExisting: true, jobId: 'J' },
    ],
    [
      'web flavor sends its own strength',
      { outputFlavor: 'webHdr' },
      false,
      { strength: 0.25, outputMode: 'separateFolder', outputFlavor: 'webHdr', outputDir: '/Exports', skipExisting: false, jobId: 'J' },
    ],
  ])('%s', (_name, change, batch, expected) => {
    const options = processOptions({ ...SETTINGS, ...change }, 'J', batch);
    expect(options).toStrictEqual(expected);
  });
});

describe('job ids', () => {
  it('uses the cryptographic UUID source when there is one', () => {
    expect(newJobId({ randomUUID: () => '1b4e28ba-2fa1-41d2-883f-0016d3cca427' })).toBe('1b4e28ba-2fa1-41d2-883f-0016d3cca427');
    expect(newJobId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it.each([
    [0, 'job-1700000000000-0'],
    [0.5, 'job-1700000000000-500000'],
    [0.9999999999, 'job-1700000000000-1000000'],
  ])('falls back to time and a random number (%s)', (random, expected) => {
    expect(newJobId({}, () => 1_700_000_000_000, () => random)).toBe(expected);
  });
});
