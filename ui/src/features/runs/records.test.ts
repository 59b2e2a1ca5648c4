import { describe, expect, it } from 'vitest';
import type { BatchProcessResult, PairStatus } from '../../api/types';
import { freshRuntime, type PairRuntime } from '../../shared/runtime';
import { applyEvents, freshRecords, mergeBatchAnswer, retryPairs, scanRecords, type RuntimeMap } from './records';
import { pair, progressEvent } from './testing';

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
    const records: RuntimeMap = new Map([['A', OLD]]);
    const plain = progressEvent({ jobId: 'j', stem: 'A', stage: 'validation_passed', status: 'Processing', message: 'Valid' });
    const after = applyEvents(records, [plain]).get('A')!;
    expect(after).toMatchObject({ status: 'Processing', stage: 'validation_passed', message: 'Valid', report: OLD.report, error: 'old error' });
    expect(after.events).toEqual([...OLD.events, plain]);

    const done = progressEvent({ jobId: 'j', stem: 'A', stage: 'completed', status: 'Done', report: { profile_name: 'new' }, error: null });
    expect(applyEvents(records, [done]).get('A')).toMatchObject({ status: 'Done', report: { profile_name: 'new' }, error: 'old error' });
  });

  it('keeps only the newest 12 events of a pair', () => {
    const events = Array.from({ length: 20 }, (_, at) => progressEvent({ jobId: 'j', stem: 'A', message: `step ${at + 1}` }));
    const kept = applyEvents(scanRecords([pair('A')]), events).get('A')!.events;
    expect(kept.map((event) => event.message)).toEqual(events.slice(8).map((event) => event.message));
  });

  it('starts a record for a stem it has not seen', () => {
    const event = progressEvent({ jobId: 'j', stem: 'New' });
    expect(applyEvents(new Map(), [event]).get('New')).toEqual({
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
    expect(after.get('B')).toBe(records.get('B'));
    expect(records.get('A')!.events).toEqual([]);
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
    const records: RuntimeMap = new Map([['A', OLD]]);
    const answer = { jobId: 'j', total: 1, succeeded: 0, failed: 0, skipped: 0, canceled: 0, results: [answerResult] };
    const merged = mergeBatchAnswer(records, answer).get('A')!;
    expect(merged).toEqual({ ...OLD, ...expected, events: OLD.events });
  });

  it('makes a fresh record for a pair it has no record of', () => {
    const answer = { jobId: 'j', total: 1, succeeded: 0, failed: 0, skipped: 0, canceled: 1, results: [{ stem: 'Z', status: 'Canceled' as const, report: null, error: null }] };
    expect(mergeBatchAnswer(new Map(), answer).get('Z')).toEqual({
      ...freshRuntime(),
      status: 'Canceled',
      message: 'Processing canceled.',
      stage: 'canceled',
    });
  });
});

describe('retry set', () => {
  it('holds the failed and cancelled pairs in scan order', () => {
    const scan = ['A', 'B', 'C', 'D', 'E'].map((stem) => pair(stem));
    const records = new Map<string, PairRuntime>([
      ['E', { ...freshRuntime(), status: 'Error' }],
      ['A', { ...freshRuntime(), status: 'Done' }],
      ['B', { ...freshRuntime(), status: 'Canceled' }],
      ['C', { ...freshRuntime(), status: 'Warning' }],
    ]);
    expect(retryPairs(scan, records).map((entry) => entry.stem)).toEqual(['B', 'E']);
  });

  it('fresh records replace those of a new run only', () => {
    const records = new Map<string, PairRuntime>([
      ['A', { ...freshRuntime(), status: 'Error' }],
      ['B', { ...freshRuntime(), status: 'Error' }],
    ]);
    const after = freshRecords(records, ['A']);
    expect(after.get('A')).toEqual(freshRuntime());
    expect(after.get('B')).toBe(records.get('B'));
  });
});
