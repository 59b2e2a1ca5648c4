import { describe, expect, it } from 'vitest';
import type { StrengthConfig } from '../api/types';
import { DEFAULT_SETTINGS } from '../features/settings/model';
import { readStoredSettings, SETTINGS_KEY, settingsFromStored, storedRecord, writeStoredSettings } from './settings';

const CONFIG: StrengthConfig = {
  minStrength: -0.25,
  maxStrength: 1,
  defaultStrength: 0.75,
  defaultLabel: 'Aggressive',
  presets: [],
};

function memoryStorage(initial?: string) {
  const values = new Map<string, string>();
  if (initial !== undefined) values.set(SETTINGS_KEY, initial);
  return {
    values,
    getItem: (key: string) => values.get(key) ?? null,
    setItem: (key: string, value: string) => void values.set(key, value),
  };
}

describe('stored settings at start-up', () => {
  it.each([
    ['nothing stored', {}, {}],
    ['web-hdr flavor', { outputFlavor: 'web-hdr' }, { outputFlavor: 'webHdr' }],
    ['WebHdr flavor', { outputFlavor: 'WebHdr' }, { outputFlavor: 'webHdr' }],
    ['webHdr flavor', { outputFlavor: 'webHdr' }, { outputFlavor: 'webHdr' }],
    ['appleNative flavor is not offered', { outputFlavor: 'appleNative' }, { outputFlavor: 'ultraHdr' }],
    ['AlongsideOriginals mode', { outputMode: 'AlongsideOriginals' }, { outputMode: 'alongsideOriginals' }],
    ['unknown mode', { outputMode: 'alongside' }, { outputMode: 'separateFolder' }],
    ['no strengths: the configuration default', {}, { strengths: { ultraHdr: 0.75, webHdr: 0 } }],
    ['old single strength', { strength: 0.5 }, { strengths: { ultraHdr: 0.5, webHdr: 0 } }],
    [
      'per-flavor strengths win over the single one',
      { strength: 0.5, ultraHdrStrength: 0.2, webHdrStrength: -0.25 },
      { strengths: { ultraHdr: 0.2, webHdr: -0.25 } },
    ],
    ['a strength of 0 is a value, not absent', { ultraHdrStrength: 0 }, { strengths: { ultraHdr: 0, webHdr: 0 } }],
    ['skip existing off', { skipExisting: false }, { skipExisting: false }],
    ['warning suppressed', { suppressPerformanceWarning: true }, { suppressPerformanceWarning: true }],
    [
      'source folder without an output folder: the default one',
      { folderPath: '/Shoots/Day1' },
      { sourceFolder: '/Shoots/Day1', outputFolder: '/Shoots/Day1/UltraHDR Output', outputFolderChosen: false },
    ],
    [
      'stored output folder counts as chosen',
      { folderPath: '/Shoots/Day1', outputDir: '/Exports' },
      { sourceFolder: '/Shoots/Day1', outputFolder: '/Exports', outputFolderChosen: true },
    ],
    ['empty output folder is not chosen', { outputDir: '' }, { outputFolder: '', outputFolderChosen: false }],
    [
      'members of the wrong type count as absent',
      { folderPath: 7, strength: '0.5', skipExisting: 'no', outputDir: null },
      { sourceFolder: '', strengths: { ultraHdr: 0.75, webHdr: 0 }, skipExisting: true, outputFolderChosen: false },
    ],
  ])('%s', (_name, stored, expected) => {
    expect(settingsFromStored(stored, CONFIG)).toEqual({ ...DEFAULT_SETTINGS, strengths: { ultraHdr: 0.75, webHdr: 0 }, ...expected });
  });

  it.each([
    ['missing key', undefined],
    ['text that does not parse', '{"folderPath": '],
    ['JSON that is not an object', '[1, 2]'],
    ['JSON null', 'null'],
  ])('reads %s as no stored settings', (_name, text) => {
    expect(readStoredSettings(memoryStorage(text))).toEqual({});
  });

  it('reads a stored record', () => {
    expect(readStoredSettings(memoryStorage('{"folderPath":"/a","strength":0.5}'))).toEqual({ folderPath: '/a', strength: 0.5 });
  });

  it('survives a storage that refuses access', () => {
    const refusing = {
      getItem: () => {
        throw new Error('SecurityError');
      },
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    };
    expect(readStoredSettings(refusing)).toEqual({});
    expect(() => writeStoredSettings(refusing, storedRecord(DEFAULT_SETTINGS))).not.toThrow();
  });
});

describe('stored settings as written', () => {
  it('carries all nine keys, the strength being the current flavor one', () => {
    const storage = memoryStorage();
    writeStoredSettings(
      storage,
      storedRecord({
        ...DEFAULT_SETTINGS,
        sourceFolder: '/Shoots/Day1',
        outputFolder: '/Exports',
        outputFolderChosen: true,
        outputMode: 'alongsideOriginals',
        outputFlavor: 'webHdr',
        skipExisting: false,
        strengths: { ultraHdr: 0.8, webHdr: 0.25 },
        suppressPerformanceWarning: true,
      }),
    );
    expect(JSON.parse(storage.values.get(SETTINGS_KEY)!)).toEqual({
      folderPath: '/Shoots/Day1',
      outputDir: '/Exports',
      outputMode: 'alongsideOriginals',
      outputFlavor: 'webHdr',
      skipExisting: false,
      strength: 0.25,
      ultraHdrStrength: 0.8,
      webHdrStrength: 0.25,
      suppressPerformanceWarning: true,
    });
  });

  it('reads back what it wrote', () => {
    const settings = { ...DEFAULT_SETTINGS, sourceFolder: '/S', outputFolder: '/O', outputFolderChosen: true, outputFlavor: 'webHdr' as const, strengths: { ultraHdr: 0.3, webHdr: 0.6 } };
    const storage = memoryStorage();
    writeStoredSettings(storage, storedRecord(settings));
    expect(settingsFromStored(readStoredSettings(storage), CONFIG)).toEqual(settings);
  });
});
