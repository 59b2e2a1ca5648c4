import { describe, expect, it } from 'vitest';
import type { ScanFolderResponse } from '../api/types';
import { pair, progressEvent } from '../features/runs/testing';
import { INITIAL_STATE, screenReducer, type ScreenAction, type ScreenState } from './state';

function run(actions: ScreenAction[], from: ScreenState = INITIAL_STATE): ScreenState {
  return actions.reduce(screenReducer, from);
}

function scan(stems: string[]): ScanFolderResponse {
  return { folderPath: '/shoot', pairs: stems.map((stem) => pair(stem)), unmatchedDngs: [], unmatchedJpegs: [] };
}

describe('default output folder', () => {
  it.each<[string, ScreenAction[], string]>([
    ['follows a typed source folder', [{ type: 'sourceFolderTyped', path: '/Shoots/Day1' }], '/Shoots/Day1/UltraHDR Output'],
    ['follows a chosen source folder', [{ type: 'sourceFolderPicked', path: '/Shoots/Day1' }], '/Shoots/Day1/UltraHDR Output'],
    [
      'keeps following while typing',
      [
        { type: 'sourceFolderTyped', path: '/Shoots/Day' },
        { type: 'sourceFolderTyped', path: '/Shoots/Day2' },
      ],
      '/Shoots/Day2/UltraHDR Output',
    ],
    ['an emptied source folder leaves the last one', [{ type: 'sourceFolderTyped', path: '/S' }, { type: 'sourceFolderTyped', path: '' }], '/S/UltraHDR Output'],
    [
      'stops following once the output folder is typed',
      [
        { type: 'sourceFolderTyped', path: '/S' },
        { type: 'outputFolderTyped', path: '/Exports' },
        { type: 'sourceFolderTyped', path: '/T' },
      ],
      '/Exports',
    ],
    [
      'stops following once the output folder is picked',
      [
        { type: 'outputFolderPicked', path: '/Exports' },
        { type: 'sourceFolderPicked', path: '/T' },
      ],
      '/Exports',
    ],
    [
      'does not follow in alongside mode',
      [
        { type: 'outputModeSet', mode: 'alongsideOriginals' },
        { type: 'sourceFolderTyped', path: '/T' },
      ],
      '',
    ],
    [
      'catches up when the mode returns to a separate folder',
      [
        { type: 'outputModeSet', mode: 'alongsideOriginals' },
        { type: 'sourceFolderTyped', path: '/T' },
        { type: 'outputModeSet', mode: 'separateFolder' },
      ],
      '/T/UltraHDR Output',
    ],
  ])('%s', (_name, actions, expected) => {
    expect(run(actions).outputFolder).toBe(expected);
  });

  it('a stored output folder stays through a change of source folder after start-up', () => {
    const config = { minStrength: -0.25, maxStrength: 1, defaultStrength: 1, defaultLabel: 'Aggressive', presets: [] };
    const state = run([
      { type: 'configLoaded', config, stored: { folderPath: '/Shoots/Day1', outputDir: '/Exports' } },
      { type: 'sourceFolderPicked', path: '/Shoots/Day2' },
    ]);
    expect(state.outputFolder).toBe('/Exports');
  });
});

describe('strength per flavor', () => {
  it('switching the flavor keeps each flavor its own strength', () => {
    const state = run([
      { type: 'strengthSet', value: 0.8 },
      { type: 'outputFlavorSet', flavor: 'webHdr' },
      { type: 'strengthSet', value: 0.3 },
      { type: 'outputFlavorSet', flavor: 'ultraHdr' },
    ]);
    expect(state.strengths).toEqual({ ultraHdr: 0.8, webHdr: 0.3 });
  });
});

describe('scan and selection', () => {
  it('a scan makes the first pair active and selected, and a fresh record per pair', () => {
    const state = run([{ type: 'failed', error: 'old' }, { type: 'scanStarted' }, { type: 'scanSucceeded', result: scan(['A', 'B']) }]);
    expect(state.screenError).toBeNull();
    expect(state.activePair?.stem).toBe('A');
    expect(state.selection).toEqual([pair('A').dng]);
    expect([...state.runtime.keys()]).toEqual([pair('A').dng, pair('B').dng]);
  });

  it('a scan without pairs empties the selection and the active pair', () => {
    const state = run([{ type: 'scanSucceeded', result: scan(['A']) }, { type: 'scanSucceeded', result: scan([]) }]);
    expect(state.activePair).toBeNull();
    expect(state.selection).toEqual([]);
  });

  it('a failed scan keeps the previous result and shows the error', () => {
    const before = run([{ type: 'scanSucceeded', result: scan(['A']) }]);
    const after = run([{ type: 'scanStarted' }, { type: 'failed', error: 'Folder not found: /nope' }], before);
    expect(after.scanResult).toBe(before.scanResult);
    expect(after.screenError).toBe('Folder not found: /nope');
  });

  it.each<[string, ScreenAction[], string | undefined, string[]]>([
    ['a click activates without selecting', [{ type: 'pairActivated', pair: pair('B'), toggle: false }], 'B', ['A']],
    ['a modified click activates and selects', [{ type: 'pairActivated', pair: pair('C'), toggle: true }], 'C', ['A', 'C']],
    ['a modified click on a selected pair unselects it', [{ type: 'pairActivated', pair: pair('A'), toggle: true }], 'A', []],
    ['the checkbox appends at the end', [{ type: 'selectionToggled', dng: pair('C').dng }, { type: 'selectionToggled', dng: pair('B').dng }], 'A', ['A', 'C', 'B']],
    ['Select All takes scan order', [{ type: 'selectionToggled', dng: pair('C').dng }, { type: 'allSelected' }], 'A', ['A', 'B', 'C']],
    ['Clear empties', [{ type: 'allSelected' }, { type: 'selectionCleared' }], 'A', []],
  ])('%s', (_name, actions, active, selection) => {
    const state = run([{ type: 'scanSucceeded', result: scan(['A', 'B', 'C']) }, ...actions]);
    expect(state.activePair?.stem).toBe(active);
    expect(state.selection).toEqual(selection.map((stem) => pair(stem).dng));
  });
});

describe('runs', () => {
  const scanned = run([{ type: 'scanSucceeded', result: scan(['A', 'B']) }]);

  it('a cancelled run leaves no error, any other failure is shown', () => {
    expect(run([{ type: 'runFailed', error: 'Processing canceled by user.' }], scanned).screenError).toBeNull();
    expect(run([{ type: 'runFailed', error: 'Pipeline exited with status 1' }], scanned).screenError).toBe('Pipeline exited with status 1');
  });

  it('cancel is asked for once, and only while a run has a job', () => {
    expect(run([{ type: 'cancelRequested' }], scanned).canceling).toBe(false);
    const running = run([{ type: 'runStarted', jobId: 'J', pairs: [pair('A')] }], scanned);
    const canceling = run([{ type: 'cancelRequested' }], running);
    expect(canceling.canceling).toBe(true);
    expect(run([{ type: 'cancelRequested' }], canceling)).toBe(canceling);
    expect(run([{ type: 'runEnded' }], canceling)).toMatchObject({ running: false, canceling: false, currentJob: null, liveEvent: null });
  });

  it('a single answer gives the pair its report and keeps what the events left', () => {
    const state = run(
      [
        { type: 'runStarted', jobId: 'J', pairs: [pair('A')] },
        {
          type: 'progress',
          events: [
            progressEvent({ jobId: 'J', stem: 'A', stage: 'completed', status: 'Done', message: 'Written' }),
          ],
        },
        { type: 'pairAnswered', pair: pair('A'), report: { profile_name: 'aggressive' } },
      ],
      scanned,
    );
    expect(state.runtime.get(pair('A').dng)).toMatchObject({ status: 'Done', stage: 'completed', message: 'Written', report: { profile_name: 'aggressive' } });
    expect(state.runtime.get(pair('A').dng)!.events).toHaveLength(1);
  });

  it('a single answer reaches its own pair only when another pair has the same stem', () => {
    const [day1, day2] = [pair('X', 'RAF', '/shoot/day1'), pair('X', 'RAF', '/shoot/day2')];
    const state = run([
      { type: 'scanSucceeded', result: { ...scan([]), pairs: [day1, day2] } },
      { type: 'runStarted', jobId: 'J', pairs: [day2] },
      { type: 'pairAnswered', pair: day2, report: { profile_name: 'aggressive' } },
    ]);
    expect(state.runtime.get(day2.dng)?.report).toEqual({ profile_name: 'aggressive' });
    expect(state.runtime.get(day1.dng)?.report).toBeNull();
  });
});
