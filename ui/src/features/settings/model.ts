// The processing settings as the screen holds them.
import type { OutputMode } from '../../api/types';

// The two output flavors the page offers; the others are never sent, so the backend's defaults apply.
export type ExportFlavor = 'ultraHdr' | 'webHdr';

// Each flavor keeps its own strength; the one in force is the current flavor's.
export type Strengths = Record<ExportFlavor, number>;

export interface SettingsState {
  sourceFolder: string;
  outputMode: OutputMode;
  outputFlavor: ExportFlavor;
  outputFolder: string;
  // The user typed or picked the output folder, so it no longer follows the source folder.
  outputFolderChosen: boolean;
  skipExisting: boolean;
  strengths: Strengths;
  suppressPerformanceWarning: boolean;
}

export const DEFAULT_SETTINGS: SettingsState = {
  sourceFolder: '',
  outputMode: 'separateFolder',
  outputFlavor: 'ultraHdr',
  outputFolder: '',
  outputFolderChosen: false,
  skipExisting: true,
  strengths: { ultraHdr: 1, webHdr: 0 },
  suppressPerformanceWarning: false,
};

export const OUTPUT_FOLDER_NAME = 'UltraHDR Output';

// "/Shoots/Day1" -> "/Shoots/Day1/UltraHDR Output"; no source folder, no default.
export function defaultOutputFolder(sourceFolder: string): string {
  return sourceFolder === '' ? '' : `${sourceFolder}/${OUTPUT_FOLDER_NAME}`;
}
