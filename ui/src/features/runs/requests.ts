// The batch actions: which runs they ask for, when they are available, and the lines shown under them.
import type { BatchProcessResponse, FilePair, ProcessProgressEvent } from '../../api/types';
import { stageTitle } from '../../shared/display';

export const BATCH_LIMIT = 150;
export const FLUSH_INTERVAL_MS = 250;
// The failure text of a run the user cancelled; it is never shown.
export const CANCELED_RUN_TEXT = 'Processing canceled by user.';

export type RunKind = 'selected' | 'batch' | 'retry';

export interface RunRequest {
  kind: RunKind;
  label: string;
  count: number;
}

export interface ActionCounts {
  selected: number; // N
  matched: number; // M
  retry: number; // R
  running: boolean;
  // The stem of the one selected pair, when exactly one is selected.
  selectedStem: string | null;
}

export interface BatchAction {
  text: string;
  disabled: boolean;
  request: RunRequest;
}

export interface BatchActions {
  selected: BatchAction;
  all: BatchAction;
  retry: BatchAction;
}

export function batchActions({ selected, matched, retry, running, selectedStem }: ActionCounts): BatchActions {
  return {
    selected: {
      text: running ? 'Running...' : selected > 1 ? `Process Selected (${selected})` : 'Process Selected',
      disabled: selected === 0 || running || selected > BATCH_LIMIT,
      request: {
        kind: 'selected',
        label: selected === 1 ? `1 selected pair · ${selectedStem ?? 'Unknown'}` : `${selected} selected pairs`,
        count: selected,
      },
    },
    all: {
      text: 'Process All',
      disabled: matched === 0 || running || matched > BATCH_LIMIT,
      request: { kind: 'batch', label: `${matched} matched pairs`, count: matched },
    },
    retry: {
      text: 'Retry Failed',
      disabled: retry === 0 || running || retry > BATCH_LIMIT,
      request: { kind: 'retry', label: `${retry} failed or canceled pair${retry === 1 ? '' : 's'}`, count: retry },
    },
  };
}

export const BATCH_LIMIT_ERROR = `Batch limit is ${BATCH_LIMIT} matched pairs. Split this shoot into smaller folders, or process selected pairs individually.`;

export interface RunLineInput {
  running: boolean;
  liveEvent: ProcessProgressEvent | null;
  batchResult: BatchProcessResponse | null;
  matched: number;
  retry: number;
  selected: number;
}

// The text lines under the batch actions, in order (the screen error is shown after them, separately).
export function runLines({ running, liveEvent, batchResult, matched, retry, selected }: RunLineInput): string[] {
  const lines: string[] = [];
  if (running) {
    lines.push(
      liveEvent
        ? `Processing ${liveEvent.index}/${liveEvent.total} · ${liveEvent.stem} · ${stageTitle(liveEvent.stage)}`
        : 'Preparing batch processing...',
    );
  }
  if (batchResult) {
    const { succeeded, total, skipped, failed, canceled } = batchResult;
    lines.push(`${succeeded}/${total} done · ${skipped} skipped · ${failed} failed · ${canceled} canceled`);
  }
  if (matched > BATCH_LIMIT) {
    lines.push(
      `Batch processing is disabled above ${BATCH_LIMIT} matched pairs. Use smaller shoot folders for full-batch runs.`,
    );
  }
  if (retry > BATCH_LIMIT) {
    lines.push(`Retry is capped at ${BATCH_LIMIT} files per batch. Narrow the retry set before rerunning.`);
  }
  if (selected > BATCH_LIMIT) {
    lines.push(
      `Selected runs are capped at ${BATCH_LIMIT} files. Reduce the selection or split the shoot into smaller runs.`,
    );
  }
  return lines;
}

// Two records of one pair (a stem alone may repeat across subfolders).
export function samePair(a: FilePair | null, b: FilePair | null): boolean {
  return a === b || (a !== null && b !== null && a.dng === b.dng && a.jpeg === b.jpeg);
}

// The selected pairs (the selection holds RAW paths) in scan order.
export function selectedPairs(pairs: readonly FilePair[], selection: readonly string[]): FilePair[] {
  const chosen = new Set(selection);
  return pairs.filter((pair) => chosen.has(pair.dng));
}

// Which pair the report shows once a run of `pairs` starts: the one pair of a single run; for several, the
// active pair stays when it is one of them, else the first.
export function focusAfterStart(pairs: readonly FilePair[], active: FilePair | null): FilePair | null {
  if (pairs.length === 0) return active;
  if (pairs.length > 1 && active && pairs.some((pair) => samePair(pair, active))) return active;
  return pairs[0];
}
