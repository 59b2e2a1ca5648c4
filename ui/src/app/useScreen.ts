// The screen's state and everything that reaches outside the page on its behalf: start-up, stored
// settings, the folder pickers, scans, runs with their progress, cancelling and the update check.
import { startTransition, useCallback, useEffect, useMemo, useReducer, useRef } from 'react';
import { cancelJob, processBatch, processPair, scanFolder, strengthConfig } from '../api';
import type { FilePair, OutputMode } from '../api/types';
import { runUpdateCheck, type AboutTab } from '../features/about';
import { newJobId, processOptions } from '../features/runs/options';
import { PROGRESS_EVENT, ProgressFollower } from '../features/runs/progress';
import { retryPairs } from '../features/runs/records';
import { BATCH_LIMIT, BATCH_LIMIT_ERROR, selectedPairs, type RunRequest } from '../features/runs/requests';
import type { ExportFlavor } from '../features/settings/model';
import { listen, pickFolder } from '../platform';
import { browserStorage, readStoredSettings, storedRecord, writeStoredSettings, type StoredInput } from './settings';
import { INITIAL_STATE, screenReducer, type ScreenAction, type ScreenState } from './state';

export const SOURCE_PICKER_TITLE = 'Choose a folder with RAW + JPEG pairs';
export const OUTPUT_PICKER_TITLE = 'Choose an output folder for HDR JPEGs';

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export interface ScreenActions {
  typeSourceFolder(path: string): void;
  chooseSourceFolder(): void;
  scan(): void;
  activatePair(pair: FilePair, toggle: boolean): void;
  toggleSelection(dng: string): void;
  selectAll(): void;
  clearSelection(): void;
  setStrength(value: number): void;
  setOutputFlavor(flavor: ExportFlavor): void;
  setOutputMode(mode: OutputMode): void;
  typeOutputFolder(path: string): void;
  chooseOutputFolder(): void;
  setSkipExisting(value: boolean): void;
  setSuppressWarning(value: boolean): void;
  requestRun(request: RunRequest): void;
  dismissRequest(): void;
  startPendingRequest(): void;
  cancel(): void;
  openAbout(): void;
  closeAbout(): void;
  setAboutTab(tab: AboutTab): void;
  checkForUpdates(): void;
  closeUpdateDialog(): void;
}

interface Following {
  follower: ProgressFollower;
  unlisten: () => void;
}

export function useScreen(): { state: ScreenState; actions: ScreenActions } {
  // Read once, before anything is written.
  const stored = useRef<StoredInput | null>(null);
  if (stored.current === null) stored.current = readStoredSettings(browserStorage());

  const [state, dispatch] = useReducer(screenReducer, INITIAL_STATE);

  // The state with every change applied, also those React has not rendered yet (progress is rendered at
  // low priority). Commands read their inputs from here, so a run always takes the current records.
  const latest = useRef(state);
  const send = useCallback((action: ScreenAction, lowPriority = false) => {
    latest.current = screenReducer(latest.current, action);
    if (lowPriority) startTransition(() => dispatch(action));
    else dispatch(action);
  }, []);

  // One subscription to progress, renewed with the current job.
  const following = useRef<Following | null>(null);
  const follow = useCallback(
    (jobId: string | null) => {
      if (following.current) {
        following.current.follower.end();
        following.current.unlisten();
        following.current = null;
      }
      if (jobId === null) return;
      const follower = new ProgressFollower(jobId, (events) => send({ type: 'progress', events }, true));
      following.current = { follower, unlisten: listen(PROGRESS_EVENT, follower.receive) };
    },
    [send],
  );
  useEffect(() => () => follow(null), [follow]);

  // Bumped by every scan and every run start: a scan's answer is shown only while its number is the newest,
  // so an answer overtaken by a later scan, or one that comes after a run took the listed pairs, is dropped.
  const scanTurn = useRef(0);

  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    strengthConfig().then(
      (config) => send({ type: 'configLoaded', config, stored: stored.current ?? {} }),
      (error: unknown) => send({ type: 'failed', error: messageOf(error) }),
    );
  }, [send]);

  // Written whenever one of the stored values changes (not merely because the screen rendered).
  const record = JSON.stringify(storedRecord(state));
  const lastRecord = useRef(JSON.stringify(storedRecord(INITIAL_STATE)));
  useEffect(() => {
    if (record === lastRecord.current) return;
    lastRecord.current = record;
    writeStoredSettings(browserStorage(), storedRecord(latest.current));
  }, [record]);

  const actions = useMemo<ScreenActions>(() => {
    async function runSingle(pair: FilePair): Promise<void> {
      const jobId = newJobId();
      scanTurn.current += 1;
      follow(jobId);
      send({ type: 'runStarted', jobId, pairs: [pair] });
      try {
        const answer = await processPair(pair.dng, pair.jpeg, processOptions(latest.current, jobId, false));
        send({ type: 'pairAnswered', pair, report: answer.report });
      } catch (error) {
        send({ type: 'runFailed', error: messageOf(error) });
      } finally {
        follow(null);
        send({ type: 'runEnded' });
      }
    }

    async function runBatch(pairs: FilePair[]): Promise<void> {
      if (pairs.length === 0) return;
      send({ type: 'focusedOn', pairs });
      if (pairs.length > BATCH_LIMIT) {
        send({ type: 'failed', error: BATCH_LIMIT_ERROR });
        return;
      }
      const jobId = newJobId();
      scanTurn.current += 1;
      follow(jobId);
      send({ type: 'runStarted', jobId, pairs });
      try {
        const answer = await processBatch(
          pairs.map(({ stem, dng, jpeg }) => ({ stem, dng, jpeg })),
          processOptions(latest.current, jobId, true),
        );
        send({ type: 'batchAnswered', answer, pairs });
      } catch (error) {
        send({ type: 'runFailed', error: messageOf(error) });
      } finally {
        follow(null);
        send({ type: 'runEnded' });
      }
    }

    function startRequest(request: RunRequest): void {
      const current = latest.current;
      if (current.running) return;
      const pairs = current.scanResult?.pairs ?? [];
      switch (request.kind) {
        case 'selected': {
          const chosen = selectedPairs(pairs, current.selection);
          if (chosen.length === 0) return;
          send({ type: 'focusedOn', pairs: chosen });
          void (chosen.length === 1 ? runSingle(chosen[0]) : runBatch(chosen));
          return;
        }
        case 'batch':
          void runBatch(pairs);
          return;
        case 'retry':
          void runBatch(retryPairs(pairs, current.runtime));
          return;
      }
    }

    async function choose(title: string, picked: (path: string) => ScreenAction): Promise<void> {
      try {
        const path = await pickFolder({ title });
        if (path !== null) send(picked(path));
      } catch (error) {
        send({ type: 'failed', error: messageOf(error) });
      }
    }

    return {
      typeSourceFolder: (path) => send({ type: 'sourceFolderTyped', path }),
      chooseSourceFolder: () => void choose(SOURCE_PICKER_TITLE, (path) => ({ type: 'sourceFolderPicked', path })),
      scan: () => {
        const { sourceFolder, running } = latest.current;
        if (sourceFolder === '' || running) return;
        send({ type: 'scanStarted' });
        const turn = ++scanTurn.current;
        scanFolder(sourceFolder).then(
          (result) => {
            if (turn === scanTurn.current) send({ type: 'scanSucceeded', result }, true);
          },
          (error: unknown) => {
            if (turn === scanTurn.current) send({ type: 'failed', error: messageOf(error) });
          },
        );
      },
      activatePair: (pair, toggle) => send({ type: 'pairActivated', pair, toggle }),
      toggleSelection: (dng) => send({ type: 'selectionToggled', dng }),
      selectAll: () => send({ type: 'allSelected' }),
      clearSelection: () => send({ type: 'selectionCleared' }),
      setStrength: (value) => send({ type: 'strengthSet', value }),
      setOutputFlavor: (flavor) => send({ type: 'outputFlavorSet', flavor }),
      setOutputMode: (mode) => send({ type: 'outputModeSet', mode }),
      typeOutputFolder: (path) => send({ type: 'outputFolderTyped', path }),
      chooseOutputFolder: () => void choose(OUTPUT_PICKER_TITLE, (path) => ({ type: 'outputFolderPicked', path })),
      setSkipExisting: (value) => send({ type: 'skipExistingSet', value }),
      setSuppressWarning: (value) => send({ type: 'suppressWarningSet', value }),
      requestRun: (request) => {
        if (latest.current.running) return;
        if (latest.current.suppressPerformanceWarning) startRequest(request);
        else send({ type: 'runRequested', request });
      },
      dismissRequest: () => send({ type: 'requestDismissed' }),
      startPendingRequest: () => {
        const request = latest.current.pendingRequest;
        send({ type: 'requestDismissed' });
        if (request) startRequest(request);
      },
      cancel: () => {
        const { running, currentJob, canceling } = latest.current;
        if (!running || currentJob === null || canceling) return;
        send({ type: 'cancelRequested' });
        cancelJob(currentJob).catch((error: unknown) => send({ type: 'failed', error: messageOf(error) }));
      },
      openAbout: () => send({ type: 'aboutOpened' }),
      closeAbout: () => send({ type: 'aboutClosed' }),
      setAboutTab: (tab) => send({ type: 'aboutTabSet', tab }),
      checkForUpdates: () => void runUpdateCheck((change) => send({ type: 'updateCheckChanged', change })),
      closeUpdateDialog: () => send({ type: 'updateDialogClosed' }),
    };
  }, [send, follow]);

  return { state, actions };
}
