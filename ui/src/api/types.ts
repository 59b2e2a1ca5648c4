// The records the page and the backend exchange, key for key as the backend writes and reads them.

export type PairStatus = 'Pending' | 'Processing' | 'Done' | 'Info' | 'Warning' | 'Error' | 'Canceled';
export type OutputMode = 'separateFolder' | 'alongsideOriginals';
export type OutputFlavor = 'ultraHdr' | 'webHdr' | 'appleFriendly' | 'appleNative';
export type RawSource = 'appleRaw' | 'libraw';

export interface FilePair {
  stem: string;
  dng: string;
  jpeg: string;
  status: PairStatus;
}

export interface ScanFolderResponse {
  folderPath: string;
  pairs: FilePair[];
  unmatchedDngs: string[];
  unmatchedJpegs: string[];
}

export interface ProcessOptions {
  strength?: number;
  appleGainBoostEv?: number;
  outputDir?: string;
  outputMode?: OutputMode;
  outputFlavor?: OutputFlavor;
  alongsideSuffix?: string;
  skipExisting?: boolean;
  jobId?: string;
  rawSource?: RawSource;
}

export interface ProcessPairInput {
  stem: string;
  dng: string;
  jpeg: string;
}

// The pipeline's report object, carried as it is; the page reads only some of its members.
export type PipelineReport = Record<string, unknown>;

export interface ProcessResponse {
  jobId: string;
  report: PipelineReport;
}

export interface BatchProcessResult {
  stem: string;
  status: PairStatus;
  report: PipelineReport | null;
  error: string | null;
}

export interface BatchProcessResponse {
  jobId: string;
  total: number;
  succeeded: number;
  failed: number;
  skipped: number;
  canceled: number;
  results: BatchProcessResult[];
}

export interface ProcessProgressEvent {
  jobId: string;
  stem: string;
  dngPath: string;
  jpegPath: string;
  index: number;
  total: number;
  stage: string;
  status: PairStatus;
  message: string;
  resultJpgPath: string | null;
  warnings: string[];
  error: string | null;
  report: PipelineReport | null;
}

export interface StrengthPreset {
  label: string;
  strength: number;
}

export interface StrengthConfig {
  minStrength: number;
  maxStrength: number;
  defaultStrength: number;
  defaultLabel: string;
  presets: StrengthPreset[];
}

export interface OutputFlavorSupport {
  appleNativeHostSupported: boolean;
  appleNativeHelperFound: boolean;
  appleNativeInspectReady: boolean;
  appleNativeWriteReady: boolean;
  appleNativeReason: string | null;
  appleNativeHelperVersion: string | null;
  appleNativeHelperPath: string | null;
  macosVersion: string | null;
}

export interface UpdateCheckResult {
  currentVersion: string;
  latestVersion: string;
  updateAvailable: boolean;
  publishedAt: string | null;
  downloadUrl: string | null;
  releaseNotes: string[];
}

// Answer of output_preview: the output's primary image and its gain map, each a JPEG data URL at most
// 480 px on the long edge.
export interface OutputPreview {
  primary: string;
  gainMap: string;
}
