// How events and answers fold into the per-pair runtime records that the pair list and the report show.
import type { BatchProcessResponse, BatchProcessResult, FilePair, PairStatus, ProcessProgressEvent } from '../../api/types';
import { EVENT_HISTORY, freshRuntime, type PairRuntime } from '../../shared/runtime';

// Records by the pair's RAW path, which is unique within a scan; a stem is not (one scan may hold
// day1/DSCF0001.RAF and day2/DSCF0001.RAF). A Map, because a path may be any text, "__proto__" included.
export type RuntimeMap = ReadonlyMap<string, PairRuntime>;

// One "Pending" record per pair of a fresh scan.
export function scanRecords(pairs: readonly FilePair[]): RuntimeMap {
  return new Map(pairs.map((pair) => [pair.dng, freshRuntime(pair.status)]));
}

// Fresh "Pending" records for the pairs a run is about to process; the others stay.
export function freshRecords(records: RuntimeMap, pairs: readonly FilePair[]): RuntimeMap {
  const next = new Map(records);
  for (const pair of pairs) next.set(pair.dng, freshRuntime());
  return next;
}

// Events name their pair by the RAW path the run was given, which is the scan's path unchanged.
function applyOne(records: Map<string, PairRuntime>, event: ProcessProgressEvent): void {
  const old = records.get(event.dngPath);
  const events = old ? [...old.events, event] : [event];
  records.set(event.dngPath, {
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

// The pair of the run that each result of its answer is about, or null. A result carries only its pair's
// stem, which may repeat within a run; the backend answers one result per requested pair, in the order of
// the request, so a result belongs to the pair at its position. An answer that does not line up with the
// request (another length, or a stem other than the one at its position) is not read by position: each of
// its results goes to the run's only pair of that stem, and is left out where the stem names none or
// several, rather than given to the wrong pair.
export function resultPairs(results: readonly BatchProcessResult[], pairs: readonly FilePair[]): (FilePair | null)[] {
  if (results.length === pairs.length && results.every((result, at) => result.stem === pairs[at].stem)) {
    return [...pairs];
  }
  const byStem = new Map<string, FilePair | null>();
  for (const pair of pairs) byStem.set(pair.stem, byStem.has(pair.stem) ? null : pair);
  return results.map((result) => byStem.get(result.stem) ?? null);
}

// Folds the answer of a batch run of `pairs` into the records: the final status, message and stage of each
// pair, its report and error when the answer has them; the events stay.
export function mergeBatchAnswer(records: RuntimeMap, answer: BatchProcessResponse, pairs: readonly FilePair[]): RuntimeMap {
  const next = new Map(records);
  const owners = resultPairs(answer.results, pairs);
  for (const [at, result] of answer.results.entries()) {
    const owner = owners[at];
    if (!owner) continue;
    const old = next.get(owner.dng) ?? freshRuntime();
    const known = RESULT_MESSAGES[result.status];
    next.set(owner.dng, {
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
  return pairs.filter((pair) => needsRetry(records.get(pair.dng)?.status));
}
