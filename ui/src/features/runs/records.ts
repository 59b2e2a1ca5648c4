// How events and answers fold into the per-pair runtime records that the pair list and the report show.
import type { BatchProcessResponse, FilePair, PairStatus, ProcessProgressEvent } from '../../api/types';
import { EVENT_HISTORY, freshRuntime, type PairRuntime } from '../../shared/runtime';

// Records by stem. A Map, because a stem is a file name and may be any text, "__proto__" included.
export type RuntimeMap = ReadonlyMap<string, PairRuntime>;

// One "Pending" record per pair of a fresh scan.
export function scanRecords(pairs: readonly FilePair[]): RuntimeMap {
  return new Map(pairs.map((pair) => [pair.stem, freshRuntime(pair.status)]));
}

// Fresh "Pending" records for the pairs a run is about to process; the others stay.
export function freshRecords(records: RuntimeMap, stems: readonly string[]): RuntimeMap {
  const next = new Map(records);
  for (const stem of stems) next.set(stem, freshRuntime());
  return next;
}

function applyOne(records: Map<string, PairRuntime>, event: ProcessProgressEvent): void {
  const old = records.get(event.stem);
  const events = old ? [...old.events, event] : [event];
  records.set(event.stem, {
    status: event.status,
    stage: event.stage,
    message: event.message,
    report: event.report ?? old?.report ?? null,
    error: event.error ?? old?.error ?? null,
    events: events.length > EVENT_HISTORY ? events.slice(events.length - EVENT_HISTORY) : events,
  });
}

// Applies progress events in order; each pair keeps its newest events only.
export function applyEvents(records: RuntimeMap, events: readonly ProcessProgressEvent[]): RuntimeMap {
  if (events.length === 0) return records;
  const next = new Map(records);
  for (const event of events) applyOne(next, event);
  return next;
}

const RESULT_MESSAGES: Partial<Record<PairStatus, { message: string; stage?: string }>> = {
  Info: { message: 'Skipped because the existing output already matches the selected HDR flavor.', stage: 'skipped_existing' },
  Canceled: { message: 'Processing canceled.', stage: 'canceled' },
  Error: { message: 'Pipeline failed.' },
  Done: { message: 'HDR JPEG written.' },
  Warning: { message: 'HDR JPEG written.' },
};

// Folds a batch's answer into the records: the final status, message and stage of each pair, its report
// and error when the answer has them; the events stay.
export function mergeBatchAnswer(records: RuntimeMap, answer: BatchProcessResponse): RuntimeMap {
  const next = new Map(records);
  for (const result of answer.results) {
    const old = next.get(result.stem) ?? freshRuntime();
    const known = RESULT_MESSAGES[result.status];
    next.set(result.stem, {
      status: result.status,
      message: known ? known.message : old.message,
      stage: known?.stage ?? (result.error !== null && result.error !== undefined ? 'failed' : 'completed'),
      report: result.report ?? old.report,
      error: result.error ?? old.error,
      events: old.events,
    });
  }
  return next;
}

export function needsRetry(status: PairStatus | undefined): boolean {
  return status === 'Error' || status === 'Canceled';
}

// The pairs whose last run failed or was cancelled, in scan order.
export function retryPairs(pairs: readonly FilePair[], records: RuntimeMap): FilePair[] {
  return pairs.filter((pair) => needsRetry(records.get(pair.stem)?.status));
}
