// The processing options of a run, taken from the settings when the run starts.
import type { ProcessOptions } from '../../api/types';
import type { SettingsState } from '../settings/model';

// A single-pair run never skips: the user asked for that pair explicitly. Only the two offered flavors
// are sent; the Apple options and the RAW source are left to the backend's defaults.
export function processOptions(settings: SettingsState, jobId: string, batch: boolean): ProcessOptions {
  const options: ProcessOptions = {
    strength: settings.strengths[settings.outputFlavor],
    outputMode: settings.outputMode,
    outputFlavor: settings.outputFlavor,
  };
  if (settings.outputMode === 'separateFolder') options.outputDir = settings.outputFolder;
  options.skipExisting = batch ? settings.skipExisting : false;
  options.jobId = jobId;
  return options;
}

interface UuidSource {
  randomUUID?: () => string;
}

// A version-4 UUID where the page has a cryptographic source, else "job-<ms>-<0..1000000>".
export function newJobId(
  source: UuidSource | undefined = globalThis.crypto,
  now: () => number = Date.now,
  random: () => number = Math.random,
): string {
  if (typeof source?.randomUUID === 'function') return source.randomUUID();
  return `job-${now()}-${Math.floor(random() * 1_000_001)}`;
}
