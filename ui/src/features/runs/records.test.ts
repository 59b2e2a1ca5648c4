import { describe, expect, it } from 'vitest';
import type { BatchProcessResult, FilePair, PairStatus } from '../../api/types';
import { freshRuntime, type PairRuntime } from '../../shared/runtime';
import { applyEvents, freshRecords, mergeBatchAnswer, retryPairs, scanRecords, type RuntimeMap } from './records';
import { eventOf, pair, progressEvent } from './testing';

const A = pair('A').dng;
// One stem in two subfolders of one scan: two pairs.
const DAY1 = pair('DSCF0001', 'RAF', '/shoot/day1');
const DAY2 = pair('DSCF0001', 'RAF', '/shoot/day2');

const OLD: PairRuntime = {
  status: 'Processing',
  stage: 'encode_started',
  message: 'Encoding',
  report: { profile_name: 'old' },
  error: 'old error',
  events: [progressEvent({ jobId: 'j', stem: 'A' })],
};

describe('applying progress events', () => {
  it('takes status, stage and message from the event and keeps report and error until the event has its own', () => {
    const records: RuntimeMap = new Map([[A, OLD]]);
    const plain = progressEvent({ jobId: 'j', stem: 'A', stage: 'validation_passed', status: 'Processing', message: 'Valid' });
    const after = applyEvents(records, [plain]).get(A)!;
    expect(after).toMatchObject({ status: 'Processing', stage: 'validation_passed', message: 'Valid', report: OLD.report, error: 'old error' });
    expect(after.events).toEqual([...OLD.events, plain]);

    const done = progressEvent({ jobId: 'j', stem: 'A', stage: 'completed', status: 'Done', report: { profile_name: 'new' }, error: null });
    expect(applyEvents(records, [done]).get(A)).toMatchObject({ status: 'Done', report: { profile_name: 'new' }, error: 'old error' });
  });

  it('keeps only the newest 12 events of a pair', () => {
    const events = Array.from({ length: 20 }, (_, at) => progressEvent({ jobId: 'j', stem: 'A', message: `step ${at + 1}` }));
    const kept = applyEvents(scanRecords([pair('A')]), events).get(A)!.events;
    expect(kept.map((event) => event.message)).toEqual(events.slice(8).map((event) => event.message));
  });

  it('starts a record for a pair it has not seen', () => {
    const event = progressEvent({ jobId: 'j', stem: 'New' });
    expect(applyEvents(new Map(), [event]).get(pair('New').dng)).toEqual({
      status: 'Processing',
      stage: 'decode_started',
      message: 'Decoding',
      report: null,
      error: null,
      events: [event],
    });
  });

  it('leaves the records of other pairs as they were', () => {
    const records = scanRecords([pair('A'), pair('B')]);
    const after = applyEvents(records, [progressEvent({ jobId: 'j', stem: 'A' })]);
    expect(after.get(pair('B').dng)).toBe(records.get(pair('B').dng));
    expect(records.get(A)!.events).toEqual([]);
  });

  it('gives each of two pairs with one stem its own events', () => {
    const records = scanRecords([DAY1, DAY2]);
    const failed = eventOf(DAY2, { jobId: 'j', stage: 'failed', status: 'Error', error: 'decode failed' });
    const after = applyEvents(records, [eventOf(DAY1, { jobId: 'j' }), failed]);
    expect(after.get(DAY1.dng)).toMatchObject({ status: 'Processing', error: null });
    expect(after.get(DAY1.dng)!.events).toHaveLength(1);
    expect(after.get(DAY2.dng)).toMatchObject({ status: 'Error', error: 'decode failed', events: [failed] });
  });
});

describe('merging a batch answer', () => {
  function result(status: PairStatus, error: string | null = null, report: BatchProcessResult['report'] = null): BatchProcessResult {
    return { stem: 'A', status, error, report };
  }

  it.each<[string, BatchProcessResult, Partial<PairRuntime>]>([
    ['skipped', result('Info'), { status: 'Info', message: 'Skipped because the existing output already matches the selected HDR flavor.', stage: 'skipped_existing' }],
    ['canceled', result('Canceled'), { status: 'Canceled', message: 'Processing canceled.', stage: 'canceled' }],
    ['failed with an error', result('Error', 'exit 1'), { status: 'Error', message: 'Pipeline failed.', stage: 'failed', error: 'exit 1' }],
    ['failed without an error', result('Error'), { status: 'Error', message: 'Pipeline failed.', stage: 'completed', error: 'old error' }],
    ['done', result('Done', null, { profile_name: 'new' }), { status: 'Done', message: 'HDR JPEG written.', stage: 'completed', report: { profile_name: 'new' } }],
    ['warning with an error', result('Warning', 'late'), { status: 'Warning', message: 'HDR JPEG written.', stage: 'failed', error: 'late' }],
    ['pending keeps its message', result('Pending'), { status: 'Pending', message: 'Encoding', stage: 'completed', report: { profile_name: 'old' } }],
    ['processing with an error keeps its message', result('Processing', 'x'), { status: 'Processing', message: 'Encoding', stage: 'failed', error: 'x' }],
  ])('%s', (_name, answerResult, expected) => {
    const records: RuntimeMap = new Map([[A, OLD]]);
    const answer = { jobId: 'j', total: 1, succeeded: 0, failed: 0, skipped: 0, canceled: 0, results: [answerResult] };
    const merged = mergeBatchAnswer(records, answer, [pair('A')]).get(A)!;
    expect(merged).toEqual({ ...OLD, ...expected, events: OLD.events });
  });

  it('makes a fresh record for a pair it has no record of', () => {
    const answer = { jobId: 'j', total: 1, succeeded: 0, failed: 0, skipped: 0, canceled: 1, results: [{ stem: 'Z', status: 'Canceled' as const, report: null, error: null }] };
    expect(mergeBatchAnswer(new Map(), answer, [pair('Z')]).get(pair('Z').dng)).toEqual({
      ...freshRuntime(),
      status: 'Canceled',
      message: 'Processing canceled.',
      stage: 'canceled',
    });
  });
});

describe('matching a batch answer to the pairs of its run', () => {
  const Y = pair('Y');
  const outcome = (stem: string, status: PairStatus): BatchProcessResult => ({ stem, status, report: null, error: null });

  it.each<[string, FilePair[], BatchProcessResult[], Record<string, PairStatus>]>([
    [
      'one result per pair, in order: by position, also for one stem twice',
      [DAY1, Y, DAY2],
      [outcome('DSCF0001', 'Error'), outcome('Y', 'Info'), outcome('DSCF0001', 'Done')],
      { [DAY1.dng]: 'Error', [Y.dng]: 'Info', [DAY2.dng]: 'Done' },
    ],
    [
      'fewer results: by stem where only one pair has it, the others untouched',
      [DAY1, DAY2, Y],
      [outcome('Y', 'Done'), outcome('DSCF0001', 'Error')],
      { [DAY1.dng]: 'Pending', [DAY2.dng]: 'Pending', [Y.dng]: 'Done' },
    ],
    [
      'results out of order: none by position, by stem where only one pair has it',
      [DAY1, DAY2, Y],
      [outcome('Y', 'Done'), outcome('DSCF0001', 'Error'), outcome('DSCF0001', 'Canceled')],
      { [DAY1.dng]: 'Pending', [DAY2.dng]: 'Pending', [Y.dng]: 'Done' },
    ],
    ['a stem the run does not hold changes nothing', [Y], [outcome('Z', 'Done')], { [Y.dng]: 'Pending' }],
  ])('%s', (_name, run, results, expected) => {
    const answer = { jobId: 'j', total: run.length, succeeded: 0, failed: 0, skipped: 0, canceled: 0, results };
    const merged = mergeBatchAnswer(scanRecords(run), answer, run);
    expect(Object.fromEntries([...merged].map(([key, record]) => [key, record.status]))).toEqual(expected);
  });
});

describe('retry set', () => {
  it('holds the failed and cancelled pairs in scan order', () => {
    const scan = [...['A', 'B', 'C', 'D', 'E'].map((stem) => pair(stem)), DAY1, DAY2];
    const records = new Map<string, PairRuntime>([
      [pair('E').dng, { ...freshRuntime(), status: 'Error' }],
      [A, { ...freshRuntime(), status: 'Done' }],
      [pair('B').dng, { ...freshRuntime(), status: 'Canceled' }],
      [pair('C').dng, { ...freshRuntime(), status: 'Warning' }],
      [DAY1.dng, { ...freshRuntime(), status: 'Done' }],
      [DAY2.dng, { ...freshRuntime(), status: 'Error' }],
    ]);
    expect(retryPairs(scan, records)).toEqual([pair('B'), pair('E'), DAY2]);
  });

  it('fresh records replace those of a new run only', () => {
    const records = new Map<string, PairRuntime>([
      [DAY1.dng, { ...freshRuntime(), status: 'Error' }],
      [DAY2.dng, { ...freshRuntime(), status: 'Error' }],
    ]);
    const after = freshRecords(records, [DAY2]);
    expect(after.get(DAY2.dng)).toEqual(freshRuntime());
    expect(after.get(DAY1.dng)).toBe(records.get(DAY1.dng));
  });
});
