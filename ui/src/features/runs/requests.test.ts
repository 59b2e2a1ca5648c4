import { describe, expect, it } from 'vitest';
import { batchActions, focusAfterStart, runLines, selectedPairs } from './requests';
import { pair, progressEvent } from './testing';

const IDLE = { selected: 0, matched: 0, retry: 0, running: false, selectedStem: null };

describe('batch actions', () => {
  it.each([
    ['one selected', { selected: 1, selectedStem: 'IMG_1' }, 'Process Selected', false, '1 selected pair · IMG_1'],
    ['one selected, stem unknown', { selected: 1 }, 'Process Selected', false, '1 selected pair · Unknown'],
    ['none selected', { selected: 0 }, 'Process Selected', true, '0 selected pairs'],
    ['two selected', { selected: 2 }, 'Process Selected (2)', false, '2 selected pairs'],
    ['150 selected', { selected: 150 }, 'Process Selected (150)', false, '150 selected pairs'],
    ['151 selected', { selected: 151 }, 'Process Selected (151)', true, '151 selected pairs'],
    ['while running', { selected: 2, running: true }, 'Running...', true, '2 selected pairs'],
  ])('primary: %s', (_name, counts, text, disabled, label) => {
    const { selected } = batchActions({ ...IDLE, ...counts });
    expect(selected).toEqual({ text, disabled, request: { kind: 'selected', label, count: counts.selected } });
  });

  it.each([
    [0, false, true],
    [150, false, false],
    [151, false, true],
    [3, true, true],
  ])('"Process All" with %s matched pairs, running %s: disabled %s', (matched, running, disabled) => {
    const { all } = batchActions({ ...IDLE, matched, running });
    expect(all).toEqual({ text: 'Process All', disabled, request: { kind: 'batch', label: `${matched} matched pairs`, count: matched } });
  });

  it.each([
    [0, true, '0 failed or canceled pairs'],
    [1, false, '1 failed or canceled pair'],
    [2, false, '2 failed or canceled pairs'],
    [150, false, '150 failed or canceled pairs'],
    [151, true, '151 failed or canceled pairs'],
  ])('"Retry Failed" with %s pairs to retry', (retry, disabled, label) => {
    expect(batchActions({ ...IDLE, retry }).retry).toEqual({ text: 'Retry Failed', disabled, request: { kind: 'retry', label, count: retry } });
  });
});

describe('lines under the actions', () => {
  const base = { running: false, liveEvent: null, batchResult: null, matched: 0, retry: 0, selected: 0 };

  it.each([
    ['idle', {}, []],
    ['running without an event', { running: true }, ['Preparing batch processing...']],
    [
      'running with a live event',
      { running: true, liveEvent: progressEvent({ jobId: 'j', stem: 'IMG_7', index: 3, total: 10, stage: 'hdr_raw_written' }) },
      ['Processing 3/10 · IMG_7 · Hdr Raw Written'],
    ],
    [
      'a batch result',
      { batchResult: { jobId: 'j', total: 5, succeeded: 2, skipped: 1, failed: 1, canceled: 1, results: [] } },
      ['2/5 done · 1 skipped · 1 failed · 1 canceled'],
    ],
    ['150 of everything', { matched: 150, retry: 150, selected: 150 }, []],
    [
      '151 of everything',
      { matched: 151, retry: 151, selected: 151 },
      [
        'Batch processing is disabled above 150 matched pairs. Use smaller shoot folders for full-batch runs.',
        'Retry is capped at 150 files per batch. Narrow the retry set before rerunning.',
        'Selected runs are capped at 150 files. Reduce the selection or split the shoot into smaller runs.',
      ],
    ],
  ])('%s', (_name, input, expected) => {
    expect(runLines({ ...base, ...input })).toEqual(expected);
  });
});

describe('pairs of a run', () => {
  const scan = ['A', 'B', 'C', 'D'].map((stem) => pair(stem));

  it('takes the selected pairs in scan order, by RAW path', () => {
    const day1 = pair('D', 'dng', '/shoot/day1');
    const selection = [pair('D').dng, pair('B').dng, '/shoot/X.dng'];
    expect(selectedPairs([...scan, day1], selection)).toEqual([pair('B'), pair('D')]);
  });

  it.each([
    ['one pair: that pair', ['C'], 'A', 'C'],
    ['several, active among them: stays', ['B', 'C'], 'C', 'C'],
    ['several, active not among them: the first', ['B', 'C'], 'A', 'B'],
    ['several, no active pair: the first', ['B', 'C'], null, 'B'],
    ['none: unchanged', [], 'A', 'A'],
  ])('focus: %s', (_name, stems, active, expected) => {
    const run = scan.filter((entry) => stems.includes(entry.stem));
    const activePair = scan.find((entry) => entry.stem === active) ?? null;
    expect(focusAfterStart(run, activePair)?.stem).toBe(expected);
  });
});
