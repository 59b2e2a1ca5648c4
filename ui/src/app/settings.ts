// The settings that survive a restart: one JSON record in the web view's local storage, read once at
// start-up and written whole whenever one of its values changes.
import type { OutputMode, StrengthConfig } from '../api/types';
import { defaultOutputFolder, type ExportFlavor, type SettingsState } from '../features/settings/model';

export const SETTINGS_KEY = 'hdr-builder-settings-v1';

// The record as written: always all nine keys.
export interface StoredSettings {
  folderPath: string;
  outputDir: string;
  outputMode: OutputMode;
  outputFlavor: ExportFlavor;
  skipExisting: boolean;
  strength: number;
  ultraHdrStrength: number;
  webHdrStrength: number;
  suppressPerformanceWarning: boolean;
}

// What was found under the key: any member may be missing or of the wrong type.
export type StoredInput = Partial<Record<keyof StoredSettings, unknown>>;

type SettingsStorage = Pick<Storage, 'getItem' | 'setItem'>;

// The web view's local storage, or none when the page may not use it.
export function browserStorage(): SettingsStorage | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}

// The stored record, or an empty one when the key is missing, its text does not parse, or it holds
// something other than a JSON object.
export function readStoredSettings(storage: SettingsStorage | null): StoredInput {
  let text: string | null = null;
  try {
    text = storage?.getItem(SETTINGS_KEY) ?? null;
  } catch {
    return {};
  }
  if (text === null) return {};
  try {
    const parsed: unknown = JSON.parse(text);
    return parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as StoredInput) : {};
  } catch {
    return {};
  }
}

export function writeStoredSettings(storage: SettingsStorage | null, record: StoredSettings): void {
  try {
    storage?.setItem(SETTINGS_KEY, JSON.stringify(record));
  } catch {
    // A full or refused storage only costs the settings of the next start.
  }
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

function number(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

function flag(value: unknown): boolean | undefined {
  return typeof value === 'boolean' ? value : undefined;
}

// The settings a start-up takes from the stored record, once the strength configuration has arrived.
// A member of the wrong type counts as absent.
export function settingsFromStored(stored: StoredInput, config: StrengthConfig): SettingsState {
  const folderPath = text(stored.folderPath) ?? '';
  const outputDir = text(stored.outputDir) ?? '';
  const outputMode: OutputMode =
    stored.outputMode === 'alongsideOriginals' || stored.outputMode === 'AlongsideOriginals'
      ? 'alongsideOriginals'
      : 'separateFolder';
  const outputFlavor: ExportFlavor =
    stored.outputFlavor === 'webHdr' || stored.outputFlavor === 'WebHdr' || stored.outputFlavor === 'web-hdr'
      ? 'webHdr'
      : 'ultraHdr';
  const chosen = outputDir !== '';
  return {
    sourceFolder: folderPath,
    outputMode,
    outputFlavor,
    outputFolder: chosen ? outputDir : defaultOutputFolder(folderPath),
    outputFolderChosen: chosen,
    skipExisting: flag(stored.skipExisting) ?? true,
    strengths: {
      ultraHdr: number(stored.ultraHdrStrength) ?? number(stored.strength) ?? config.defaultStrength,
      webHdr: number(stored.webHdrStrength) ?? 0,
    },
    suppressPerformanceWarning: flag(stored.suppressPerformanceWarning) ?? false,
  };
}

export function storedRecord(settings: SettingsState): StoredSettings {
  return {
    folderPath: settings.sourceFolder,
    outputDir: settings.outputFolder,
    outputMode: settings.outputMode,
    outputFlavor: settings.outputFlavor,
    skipExisting: settings.skipExisting,
    strength: settings.strengths[settings.outputFlavor],
    ultraHdrStrength: settings.strengths.ultraHdr,
    webHdrStrength: settings.strengths.webHdr,
    suppressPerformanceWarning: settings.suppressPerformanceWarning,
  };
}
