// The screen's one state and every change made to it. Side effects (commands, storage, timers) live in
// the screen's hooks; this module is pure so that each rule can be tested on its own.
import type {
  BatchProcessResponse,
  FilePair,
  OutputMode,
  PipelineReport,
  ProcessProgressEvent,
  ScanFolderResponse,
  StrengthConfig,
} from '../api/types';
import { INITIAL_UPDATE_CHECK, type AboutTab, type UpdateCheckState } from '../features/about';
import { applyEvents, freshRecords, mergeBatchAnswer, scanRecords, type RuntimeMap } from '../features/runs/records';
import { CANCELED_RUN_TEXT, focusAfterStart, type RunRequest } from '../features/runs/requests';
import {
  DEFAULT_SETTINGS,
  defaultOutputFolder,
  type ExportFlavor,
  type SettingsState,
} from '../features/settings/model';
import { settingsFromStored, type StoredInput } from './settings';

export interface ScreenState extends SettingsState {
  strengthConfig: StrengthConfig | null;
  scanResult: ScanFolderResponse | null;
  activePair: FilePair | null;
  // The RAW paths of the selected pairs (a stem alone may name several pairs of one scan).
  selection: string[];
  runtime: RuntimeMap;
  running: boolean;
  canceling: boolean;
  currentJob: string | null;
  batchResult: BatchProcessResponse | null;
  liveEvent: ProcessProgressEvent | null;
  pendingRequest: RunRequest | null;
  aboutOpen: boolean;
  aboutTab: AboutTab;
  updateCheck: UpdateCheckState;
  screenError: string | null;
}

export const INITIAL_STATE: ScreenState = {
  ...DEFAULT_SETTINGS,
  strengthConfig: null,
  scanResult: null,
  activePair: null,
  selection: [],
  runtime: new Map(),
  running: false,
  canceling: false,
  currentJob: null,
  batchResult: null,
  liveEvent: null,
  pendingRequest: null,
  aboutOpen: false,
  aboutTab: 'about',
  updateCheck: INITIAL_UPDATE_CHECK,
  screenError: null,
};

export type ScreenAction =
  | { type: 'configLoaded'; config: StrengthConfig; stored: StoredInput }
  | { type: 'failed'; error: string }
  | { type: 'sourceFolderTyped'; path: string }
  | { type: 'sourceFolderPicked'; path: string }
  | { type: 'outputModeSet'; mode: OutputMode }
  | { type: 'outputFlavorSet'; flavor: ExportFlavor }
  | { type: 'outputFolderTyped'; path: string }
  | { type: 'outputFolderPicked'; path: string }
  | { type: 'skipExistingSet'; value: boolean }
  | { type: 'strengthSet'; value: number }
  | { type: 'suppressWarningSet'; value: boolean }
  | { type: 'scanStarted' }
  | { type: 'scanSucceeded'; result: ScanFolderResponse }
  | { type: 'pairActivated'; pair: FilePair; toggle: boolean }
  | { type: 'selectionToggled'; dng: string }
  | { type: 'allSelected' }
  | { type: 'selectionCleared' }
  | { type: 'runRequested'; request: RunRequest }
  | { type: 'requestDismissed' }
  | { type: 'focusedOn'; pairs: FilePair[] }
  | { type: 'runStarted'; jobId: string; pairs: FilePair[] }
  | { type: 'progress'; events: ProcessProgressEvent[] }
  | { type: 'pairAnswered'; pair: FilePair; report: PipelineReport }
  | { type: 'batchAnswered'; answer: BatchProcessResponse; pairs: FilePair[] }
  | { type: 'runFailed'; error: string }
  | { type: 'runEnded' }
  | { type: 'cancelRequested' }
  | { type: 'aboutOpened' }
  | { type: 'aboutClosed' }
  | { type: 'aboutTabSet'; tab: AboutTab }
  | { type: 'updateCheckChanged'; change: (state: UpdateCheckState) => UpdateCheckState }
  | { type: 'updateDialogClosed' };

function toggled(selection: string[], dng: string): string[] {
  return selection.includes(dng) ? selection.filter((entry) => entry !== dng) : [...selection, dng];
}

function change(state: ScreenState, action: ScreenAction): ScreenState {
  switch (action.type) {
    case 'configLoaded':
      return { ...state, strengthConfig: action.config, ...settingsFromStored(action.stored, action.config) };
    case 'failed':
      return { ...state, screenError: action.error };
    case 'sourceFolderTyped':
      return { ...state, sourceFolder: action.path };
    case 'sourceFolderPicked':
      return {
        ...state,
        sourceFolder: action.path,
        outputFolder: state.outputFolderChosen ? state.outputFolder : defaultOutputFolder(action.path),
      };
    case 'outputModeSet':
      return { ...state, outputMode: action.mode };
    case 'outputFlavorSet':
      return { ...state, outputFlavor: action.flavor };
    case 'outputFolderTyped':
    case 'outputFolderPicked':
      return { ...state, outputFolder: action.path, outputFolderChosen: true };
    case 'skipExistingSet':
      return { ...state, skipExisting: action.value };
    case 'strengthSet':
      return { ...state, strengths: { ...state.strengths, [state.outputFlavor]: action.value } };
    case 'suppressWarningSet':
      return { ...state, suppressPerformanceWarning: action.value };
    case 'scanStarted':
      return { ...state, screenError: null, batchResult: null };
    case 'scanSucceeded': {
      const first = action.result.pairs[0] ?? null;
      return {
        ...state,
        scanResult: action.result,
        activePair: first,
        selection: first ? [first.dng] : [],
        runtime: scanRecords(action.result.pairs),
      };
    }
    case 'pairActivated':
      return {
        ...state,
        activePair: action.pair,
        selection: action.toggle ? toggled(state.selection, action.pair.dng) : state.selection,
      };
    case 'selectionToggled':
      return { ...state, selection: toggled(state.selection, action.dng) };
    case 'allSelected':
      return { ...state, selection: state.scanResult ? state.scanResult.pairs.map((pair) => pair.dng) : [] };
    case 'selectionCleared':
      return { ...state, selection: [] };
    case 'runRequested':
      return { ...state, pendingRequest: action.request };
    case 'requestDismissed':
      return { ...state, pendingRequest: null };
    case 'focusedOn':
      return { ...state, activePair: focusAfterStart(action.pairs, state.activePair) };
    case 'runStarted':
      return {
        ...state,
        running: true,
        canceling: false,
        currentJob: action.jobId,
        liveEvent: null,
        screenError: null,
        batchResult: null,
        runtime: freshRecords(state.runtime, action.pairs),
      };
    case 'progress':
      if (action.events.length === 0) return state;
      return {
        ...state,
        liveEvent: action.events[action.events.length - 1],
        runtime: applyEvents(state.runtime, action.events),
      };
    case 'pairAnswered': {
      const old = state.runtime.get(action.pair.dng);
      if (!old) return state;
      const runtime = new Map(state.runtime);
      runtime.set(action.pair.dng, { ...old, report: action.report });
      return { ...state, runtime };
    }
    case 'batchAnswered':
      return {
        ...state,
        batchResult: action.answer,
        runtime: mergeBatchAnswer(state.runtime, action.answer, action.pairs),
      };
    case 'runFailed':
      return action.error === CANCELED_RUN_TEXT ? state : { ...state, screenError: action.error };
    case 'runEnded':
      return { ...state, running: false, canceling: false, currentJob: null, liveEvent: null };
    case 'cancelRequested':
      return state.running && state.currentJob !== null && !state.canceling ? { ...state, canceling: true } : state;
    case 'aboutOpened':
      return { ...state, aboutOpen: true, aboutTab: 'about' };
    case 'aboutClosed':
      return { ...state, aboutOpen: false };
    case 'aboutTabSet':
      return { ...state, aboutTab: action.tab };
    case 'updateCheckChanged':
      return { ...state, updateCheck: action.change(state.updateCheck) };
    case 'updateDialogClosed':
      return { ...state, updateCheck: { ...state.updateCheck, dialogResult: null } };
  }
}

// While the output folder was not chosen, it follows the source folder in "separateFolder" mode: checked
// whenever the source folder, the mode or the chosen flag changes.
function followDefaultOutputFolder(before: ScreenState, after: ScreenState): ScreenState {
  const moved =
    before.sourceFolder !== after.sourceFolder ||
    before.outputMode !== after.outputMode ||
    before.outputFolderChosen !== after.outputFolderChosen;
  if (!moved || after.outputMode !== 'separateFolder' || after.sourceFolder === '' || after.outputFolderChosen) {
    return after;
  }
  const folder = defaultOutputFolder(after.sourceFolder);
  return folder === after.outputFolder ? after : { ...after, outputFolder: folder };
}

export function screenReducer(state: ScreenState, action: ScreenAction): ScreenState {
  const next = change(state, action);
  return next === state ? state : followDefaultOutputFolder(state, next);
}
