import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ProcessProgressEvent } from '../../api/types';
import { ProgressFollower } from './progress';
import { progressEvent } from './testing';

let shown: ProcessProgressEvent[][];
let follower: ProgressFollower;

function batchEvent(index: number, message: string, status: ProcessProgressEvent['status'] = 'Processing') {
  return progressEvent({ jobId: 'job-1', stem: `P${index}`, index, total: 10, status, message });
}

function messages(): string[][] {
  return shown.map((events) => events.map((event) => event.message));
}

beforeEach(() => {
  vi.useFakeTimers();
  shown = [];
  follower = new ProgressFollower('job-1', (events) => shown.push(events));
});

afterEach(() => {
  vi.useRealTimers();
});

describe('following progress', () => {
  it('shows the first event of a pair at once and collects its later steps for 250 ms', () => {
    follower.receive(batchEvent(3, 'queued'));
    expect(messages()).toEqual([['queued']]);
    follower.receive(batchEvent(3, 'a'));
    vi.advanceTimersByTime(50);
    follower.receive(batchEvent(3, 'b'));
    vi.advanceTimersByTime(50);
    follower.receive(batchEvent(3, 'c'));
    vi.advanceTimersByTime(149);
    expect(messages()).toEqual([['queued']]);
    vi.advanceTimersByTime(1);
    expect(messages()).toEqual([['queued'], ['a', 'b', 'c']]);
  });

  it('updates a pair that sends every 50 ms at most every 250 ms', () => {
    follower.receive(batchEvent(3, 'queued'));
    for (let step = 0; step < 20; step += 1) {
      follower.receive(batchEvent(3, `step ${step}`));
      vi.advanceTimersByTime(50);
    }
    // 1 s of steps: the first event, then one delivery per 250 ms.
    expect(shown.length).toBe(1 + 4);
    expect(shown.flat().length).toBe(21);
  });

  it.each([
    ['the next pair starts', batchEvent(4, 'next')],
    ['the status leaves Processing', batchEvent(3, 'done', 'Done')],
  ])('flushes the collected steps at once when %s', (_name, event) => {
    follower.receive(batchEvent(3, 'queued'));
    follower.receive(batchEvent(3, 'a'));
    follower.receive(batchEvent(3, 'b'));
    follower.receive(event);
    expect(messages()).toEqual([['queued'], ['a', 'b'], [event.message]]);
    vi.advanceTimersByTime(1000);
    expect(shown.length).toBe(3);
  });

  it('never holds back the events of a single-pair job', () => {
    for (const message of ['queued', 'decode', 'align', 'encode']) {
      follower.receive(progressEvent({ jobId: 'job-1', stem: 'A', index: 1, total: 1, message }));
    }
    expect(messages()).toEqual([['queued'], ['decode'], ['align'], ['encode']]);
  });

  it('ignores events of other jobs and payloads that are no progress event', () => {
    follower.receive(progressEvent({ jobId: 'job-2', stem: 'A' }));
    follower.receive({ jobId: 'job-1' });
    // Without its RAW path an event could not be told to its pair.
    follower.receive({ ...progressEvent({ jobId: 'job-1', stem: 'A' }), dngPath: undefined });
    follower.receive(null);
    follower.receive('progress');
    expect(shown).toEqual([]);
  });

  it('drops what it collected and shows nothing more once ended', () => {
    follower.receive(batchEvent(3, 'queued'));
    follower.receive(batchEvent(3, 'a'));
    follower.end();
    vi.advanceTimersByTime(1000);
    follower.receive(batchEvent(4, 'next'));
    expect(messages()).toEqual([['queued']]);
  });
});
