import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BatchProcessResponse, FilePair, ProcessProgressEvent, ScanFolderResponse, StrengthConfig } from '../api/types';
import { eventOf, pair, pairs, progressEvent } from '../features/runs/testing';
import { statusTone } from '../shared/display';
import { App } from './App';
import { backend, deferred } from './fakePlatform';
import { SETTINGS_KEY } from './settings';

vi.mock('../platform', () => import('./fakePlatform'));
// Counted to see how many pair rows render: each row asks once for its badge's tone.
vi.mock('../shared/display', async (importOriginal) => {
  const real = await importOriginal<typeof import('../shared/display')>();
  return { ...real, statusTone: vi.fn(real.statusTone) };
});

const CONFIG: StrengthConfig = {
  minStrength: -0.25,
  maxStrength: 1.0,
  defaultStrength: 1.0,
  defaultLabel: 'Aggressive',
  presets: [
    { label: 'Subtle', strength: -0.25 },
    { label: 'Balanced', strength: 0.0 },
    { label: 'Punchy', strength: 0.5 },
    { label: 'Aggressive', strength: 1.0 },
  ],
};

function scanOf(found: FilePair[], folderPath = '/Shoots/Day1'): ScanFolderResponse {
  return { folderPath, pairs: found, unmatchedDngs: ['/Shoots/Day1/lone.dng'], unmatchedJpegs: [] };
}

function stored(): Record<string, unknown> | null {
  const text = localStorage.getItem(SETTINGS_KEY);
  return text === null ? null : (JSON.parse(text) as Record<string, unknown>);
}

function reportPanel() {
  return screen.getByRole('region', { name: 'Pair Report' });
}

function settingsPanel() {
  return screen.getByRole('region', { name: 'Processing Settings' });
}

function folderPanel() {
  return screen.getByRole('region', { name: 'Shoot Scan' });
}

function row(stem: string): HTMLElement {
  return screen.getByRole('checkbox', { name: `Select ${stem} for processing` }).closest('[role="row"]') as HTMLElement;
}

async function startScreen(): Promise<void> {
  render(<App />);
  await screen.findByRole('button', { name: 'Aggressive', pressed: true });
}

async function scan(found: FilePair[], folderPath?: string): Promise<void> {
  backend.on('scan_folder', () => scanOf(found, folderPath));
  fireEvent.change(screen.getByLabelText('Source folder'), { target: { value: '/Shoots/Day1' } });
  fireEvent.click(screen.getByRole('button', { name: 'Scan Folder' }));
  await waitFor(() => expect(within(folderPanel()).getByText('Matched pairs').nextSibling).toHaveTextContent(String(found.length)), {
    timeout: 10_000,
  });
}

async function emit(event: ProcessProgressEvent): Promise<void> {
  await act(async () => backend.emit('pipeline-progress', event));
}

beforeEach(() => {
  backend.reset();
  localStorage.clear();
  backend.on('strength_config', () => CONFIG);
});

afterEach(() => {
  vi.useRealTimers();
});

describe('start-up', () => {
  it('applies the stored settings once the strength configuration arrives, and stores them again whole', async () => {
    localStorage.setItem(
      SETTINGS_KEY,
      JSON.stringify({ folderPath: '/Shoots/Day1', outputFlavor: 'web-hdr', webHdrStrength: 0.5, strength: 0.2, skipExisting: false }),
    );
    render(<App />);
    await screen.findByRole('button', { name: 'Web HDR', pressed: true });
    expect(screen.getByLabelText('Source folder')).toHaveValue('/Shoots/Day1');
    expect(screen.getByLabelText('Output folder')).toHaveValue('/Shoots/Day1/UltraHDR Output');
    expect(screen.getByRole('button', { name: 'Punchy', pressed: true })).toBeInTheDocument();
    expect(screen.getByText('50%')).toBeInTheDocument();
    expect(screen.getByRole('checkbox', { name: 'Skip existing outputs during batch runs' })).not.toBeChecked();
    expect(backend.callsOf('strength_config')).toEqual([{}]);
    // Stored by an effect after the screen shows the settings.
    await waitFor(() =>
      expect(stored()).toEqual({
        folderPath: '/Shoots/Day1',
        outputDir: '/Shoots/Day1/UltraHDR Output',
        outputMode: 'separateFolder',
        outputFlavor: 'webHdr',
        skipExisting: false,
        strength: 0.5,
        ultraHdrStrength: 0.2,
        webHdrStrength: 0.5,
        suppressPerformanceWarning: false,
      }),
    );

    // The old single strength became the master strength.
    fireEvent.click(screen.getByRole('button', { name: 'Ultra HDR Master' }));
    expect(screen.getByText('Custom 20%')).toBeInTheDocument();
  });

  it('keeps bad stored text until a value changes, then writes all nine keys', async () => {
    localStorage.setItem(SETTINGS_KEY, '{not json');
    await startScreen();
    expect(localStorage.getItem(SETTINGS_KEY)).toBe('{not json');
    fireEvent.click(screen.getByRole('button', { name: 'Punchy' }));
    expect(stored()).toEqual({
      folderPath: '',
      outputDir: '',
      outputMode: 'separateFolder',
      outputFlavor: 'ultraHdr',
      skipExisting: true,
      strength: 0.5,
      ultraHdrStrength: 0.5,
      webHdrStrength: 0,
      suppressPerformanceWarning: false,
    });
  });

  it('shows a failed strength configuration and keeps the defaults', async () => {
    backend.on('strength_config', () => {
      throw new Error('Glintrove must run inside its desktop window: the backend bridge is missing.');
    });
    render(<App />);
    expect(await screen.findByRole('alert')).toHaveTextContent('the backend bridge is missing.');
    expect(screen.getByRole('button', { name: 'Ultra HDR Master', pressed: true })).toBeInTheDocument();
    expect(screen.getByText('Custom 100%')).toBeInTheDocument();
  });
});

describe('folder panel', () => {
  it('Choose opens the picker with its title and follows with the output folder; a cancelled picker changes nothing', async () => {
    await startScreen();
    backend.pickerAnswer = '/Shoots/Day1';
    fireEvent.click(screen.getByRole('button', { name: 'Choose' }));
    await waitFor(() => expect(screen.getByLabelText('Source folder')).toHaveValue('/Shoots/Day1'));
    expect(backend.pickerTitles).toEqual(['Choose a folder with RAW + JPEG pairs']);
    expect(screen.getByLabelText('Output folder')).toHaveValue('/Shoots/Day1/UltraHDR Output');

    backend.pickerAnswer = null;
    fireEvent.click(screen.getByRole('button', { name: 'Choose Output Folder' }));
    await waitFor(() => expect(backend.pickerTitles).toHaveLength(2));
    expect(backend.pickerTitles[1]).toBe('Choose an output folder for HDR JPEGs');
    expect(screen.getByLabelText('Output folder')).toHaveValue('/Shoots/Day1/UltraHDR Output');
  });

  it('scans on Enter with the field text unchanged, activates and selects the first pair', async () => {
    await startScreen();
    backend.on('scan_folder', () => scanOf([pair('DSCF0001', 'RAF'), pair('IMG_0002')]));
    expect(screen.getByRole('button', { name: 'Scan Folder' })).toBeDisabled();
    const field = screen.getByLabelText('Source folder');
    fireEvent.change(field, { target: { value: ' /Shoots/Day 1 ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await screen.findByRole('grid', { name: 'Matched pairs' });
    expect(backend.callsOf('scan_folder')).toEqual([{ path: ' /Shoots/Day 1 ' }]);
    expect(within(folderPanel()).getByText('Unmatched RAWs').nextSibling).toHaveTextContent('1');
    expect(screen.getByText('1 selected for processing')).toBeInTheDocument();
    expect(row('DSCF0001')).toHaveAttribute('aria-current', 'true');
    expect(screen.getByRole('checkbox', { name: 'Select DSCF0001 for processing' })).toBeChecked();
    expect(within(row('IMG_0002')).getByText('Idle')).toBeInTheDocument();
    expect(within(row('IMG_0002')).getByText('Pending')).toHaveClass('badge', 'badge-neutral');
    expect(screen.getByText(/Direct Fujifilm RAF support is still beta\./)).toBeInTheDocument();
  });

  it('a failed scan keeps the previous pairs on screen and shows the error', async () => {
    await startScreen();
    await scan([pair('A'), pair('B')]);
    backend.on('scan_folder', ({ path }) => {
      throw new Error(`Folder not found: ${String(path)}`);
    });
    fireEvent.change(screen.getByLabelText('Source folder'), { target: { value: '/nope' } });
    fireEvent.click(screen.getByRole('button', { name: 'Scan Folder' }));
    expect(await within(settingsPanel()).findByRole('alert')).toHaveTextContent('Folder not found: /nope');
    expect(screen.getByRole('checkbox', { name: 'Select B for processing' })).toBeInTheDocument();
  });

  it('shows only the answer of the newest scan, and none that comes after a run started', async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ suppressPerformanceWarning: true }));
    await startScreen();
    const answers = new Map<string, ReturnType<typeof deferred<ScanFolderResponse>>>();
    backend.on('scan_folder', ({ path }) => {
      const answer = deferred<ScanFolderResponse>();
      answers.set(String(path), answer);
      return answer.promise;
    });
    const scanFolder = (path: string) => {
      fireEvent.change(screen.getByLabelText('Source folder'), { target: { value: path } });
      fireEvent.click(screen.getByRole('button', { name: 'Scan Folder' }));
    };
    // A slow folder, then the right one; the slow answer comes last, a failure or a list.
    scanFolder('/Shoots/Big');
    scanFolder('/Shoots/Day1');
    scanFolder('/Shoots/Gone');
    scanFolder('/Shoots/Day1');
    await act(async () => answers.get('/Shoots/Day1')?.resolve(scanOf([pair('A'), pair('B')])));
    await screen.findByRole('checkbox', { name: 'Select B for processing' });
    await act(async () => answers.get('/Shoots/Gone')?.reject(new Error('Folder not found: /Shoots/Gone')));
    await act(async () => answers.get('/Shoots/Big')?.resolve(scanOf([pair('X'), pair('Y'), pair('Z')], '/Shoots/Big')));
    expect(within(folderPanel()).getByText('Matched pairs').nextSibling).toHaveTextContent('2');
    expect(screen.queryByRole('checkbox', { name: 'Select X for processing' })).not.toBeInTheDocument();
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();

    // A scan asked for, then a run of the listed pair: the run's pair keeps its progress.
    scanFolder('/Shoots/Day2');
    backend.on('process_pair', () => new Promise(() => {}));
    fireEvent.click(screen.getByRole('button', { name: 'Process Selected' }));
    const jobId = (backend.callsOf('process_pair')[0].options as { jobId: string }).jobId;
    await emit(progressEvent({ jobId, stem: 'A', stage: 'encode_started', status: 'Processing', message: 'Encoding' }));
    await act(async () => answers.get('/Shoots/Day2')?.resolve(scanOf([pair('Q')], '/Shoots/Day2')));
    expect(within(row('A')).getByText('Encoding')).toBeInTheDocument();
    expect(screen.queryByRole('checkbox', { name: 'Select Q for processing' })).not.toBeInTheDocument();
  });

  it('a click activates, a Control or Command click also toggles, the checkbox only toggles', async () => {
    await startScreen();
    await scan([pair('A'), pair('B'), pair('C')]);
    fireEvent.click(within(row('B')).getByText('B'));
    expect(row('B')).toHaveAttribute('aria-current', 'true');
    expect(screen.getByText('1 selected for processing')).toBeInTheDocument();

    fireEvent.click(within(row('C')).getByText('C'), { ctrlKey: true });
    expect(row('C')).toHaveAttribute('aria-current', 'true');
    expect(row('C')).toHaveAttribute('aria-selected', 'true');
    fireEvent.click(within(row('C')).getByText('C'), { metaKey: true });
    expect(row('C')).toHaveAttribute('aria-selected', 'false');

    fireEvent.click(screen.getByRole('checkbox', { name: 'Select B for processing' }));
    expect(row('B')).toHaveAttribute('aria-selected', 'true');
    expect(row('C')).toHaveAttribute('aria-current', 'true');
    expect(screen.getByText('2 selected for processing')).toBeInTheDocument();

    fireEvent.click(screen.getByRole('button', { name: 'Select All' }));
    expect(screen.getByText('3 selected for processing')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Select All' })).toBeDisabled();
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(screen.getByText('0 selected for processing')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Clear' })).toBeDisabled();
  });

  it('moves the active pair with the arrow keys, Home and End, and toggles it with Space', async () => {
    const user = userEvent.setup();
    await startScreen();
    await scan([pair('A'), pair('B'), pair('C')]);
    const grid = screen.getByRole('grid', { name: 'Matched pairs' });
    grid.focus();
    await user.keyboard('{ArrowDown}');
    expect(grid).toHaveAttribute('aria-activedescendant', row('B').id);
    await user.keyboard('{End}{ArrowDown}');
    expect(grid).toHaveAttribute('aria-activedescendant', row('C').id);
    await user.keyboard(' ');
    expect(screen.getByText('2 selected for processing')).toBeInTheDocument();
    expect(row('C')).toHaveAttribute('aria-selected', 'true');
    await user.keyboard('{Home}{ArrowUp} ');
    expect(row('A')).toHaveAttribute('aria-current', 'true');
    expect(row('A')).toHaveAttribute('aria-selected', 'false');
  });
});

describe('runs', () => {
  it('asks first: Not Now runs nothing; Start Processing runs one pair with process_pair and no skipping', async () => {
    await startScreen();
    await scan([pair('A'), pair('B')]);
    const answer = deferred<unknown>();
    backend.on('process_pair', () => answer.promise);

    fireEvent.click(screen.getByRole('button', { name: 'Process Selected' }));
    const dialog = screen.getByRole('dialog', { name: 'This run can temporarily slow down your computer.' });
    expect(within(dialog).getByText('1 selected pair · A')).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Not Now' }));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(backend.callsOf('process_pair')).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: 'Process Selected' }));
    fireEvent.click(screen.getByRole('button', { name: 'Start Processing' }));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(backend.callsOf('process_batch')).toEqual([]);
    const [call] = backend.callsOf('process_pair');
    expect(call).toEqual({
      dngPath: '/shoot/A.dng',
      jpegPath: '/shoot/A.jpg',
      options: {
        strength: 1,
        outputMode: 'separateFolder',
        outputFlavor: 'ultraHdr',
        outputDir: '/Shoots/Day1/UltraHDR Output',
        skipExisting: false,
        jobId: expect.any(String),
      },
    });
    expect(screen.getByRole('button', { name: 'Running...' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Scan Folder' })).toBeDisabled();
    expect(screen.getByText('Preparing batch processing...')).toBeInTheDocument();

    const jobId = (call.options as { jobId: string }).jobId;
    await emit(progressEvent({ jobId, stem: 'A', stage: 'decode_started', message: 'Decoding RAW' }));
    expect(screen.getByText('Processing 1/1 · A · Decode Started')).toBeInTheDocument();
    expect(within(row('A')).getByText('Decoding RAW')).toBeInTheDocument();
    await emit(progressEvent({ jobId: 'someone-else', stem: 'A', message: 'Foreign' }));
    expect(screen.queryByText('Foreign')).not.toBeInTheDocument();

    await emit(progressEvent({ jobId, stem: 'A', stage: 'completed', status: 'Done', message: 'HDR JPEG written.' }));
    await act(async () => answer.resolve({ jobId, report: { output_flavor: 'ultrahdr' } }));
    expect(screen.getByRole('button', { name: 'Process Selected' })).toBeEnabled();
    expect(within(row('A')).getByText('Done')).toHaveClass('badge-done');
  });

  it('once suppressed, the warning stays away and the setting is stored', async () => {
    await startScreen();
    await scan([pair('A'), pair('B')]);
    backend.on('process_pair', () => new Promise(() => {}));
    fireEvent.click(screen.getByRole('button', { name: 'Process Selected' }));
    fireEvent.click(screen.getByRole('checkbox', { name: "Don't show this warning again on this machine" }));
    expect(stored()).toMatchObject({ suppressPerformanceWarning: true });
    fireEvent.click(screen.getByRole('button', { name: 'Not Now' }));
    expect(backend.callsOf('process_pair')).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: 'Process Selected' }));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(backend.callsOf('process_pair')).toHaveLength(1);
  });

  it('cancelling a single pair asks the backend once and shows no error', async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ suppressPerformanceWarning: true }));
    await startScreen();
    await scan([pair('A')]);
    const answer = deferred<unknown>();
    backend.on('process_pair', () => answer.promise);
    backend.on('cancel_job', () => true);
    fireEvent.click(screen.getByRole('button', { name: 'Process Selected' }));
    const jobId = (backend.callsOf('process_pair')[0].options as { jobId: string }).jobId;

    fireEvent.click(screen.getByRole('button', { name: 'Cancel Batch' }));
    expect(screen.getByRole('button', { name: 'Canceling...' })).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Canceling...' }));
    expect(backend.callsOf('cancel_job')).toEqual([{ jobId }]);

    await emit(progressEvent({ jobId, stem: 'A', stage: 'canceled', status: 'Canceled', message: 'Processing canceled.' }));
    await act(async () => answer.reject(new Error('Processing canceled by user.')));
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    expect(within(row('A')).getByText('Canceled')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Cancel Batch' })).toBeDisabled();
  });

  it('a failure that the report panel shows for the active pair is not repeated under the actions', async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ suppressPerformanceWarning: true }));
    await startScreen();
    await scan([pair('A')]);
    const answer = deferred<unknown>();
    backend.on('process_pair', () => answer.promise);
    fireEvent.click(screen.getByRole('button', { name: 'Process Selected' }));
    const jobId = (backend.callsOf('process_pair')[0].options as { jobId: string }).jobId;
    await emit(progressEvent({ jobId, stem: 'A', stage: 'failed', status: 'Error', message: 'Pipeline failed.', error: 'error: decode failed' }));
    await act(async () => answer.reject(new Error('error: decode failed')));
    expect(within(settingsPanel()).queryByRole('alert')).not.toBeInTheDocument();

    fireEvent.change(screen.getByLabelText('Source folder'), { target: { value: '/elsewhere' } });
    backend.on('scan_folder', () => {
      throw new Error('Folder not found: /elsewhere');
    });
    fireEvent.click(screen.getByRole('button', { name: 'Scan Folder' }));
    expect(await within(settingsPanel()).findByRole('alert')).toHaveTextContent('Folder not found: /elsewhere');
  });

  it('runs a batch in scan order, collects its steps, merges the answer, and retries exactly the failed pairs', async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ suppressPerformanceWarning: true, outputMode: 'alongsideOriginals' }));
    await startScreen();
    await scan([pair('A'), pair('B'), pair('C'), pair('D')]);
    fireEvent.click(within(row('C')).getByText('C'));
    const answer = deferred<BatchProcessResponse>();
    backend.on('process_batch', () => answer.promise);

    vi.useFakeTimers();
    fireEvent.click(screen.getByRole('button', { name: 'Process All' }));
    const [call] = backend.callsOf('process_batch');
    expect(call.pairs).toEqual(['A', 'B', 'C', 'D'].map((stem) => ({ stem, dng: `/shoot/${stem}.dng`, jpeg: `/shoot/${stem}.jpg` })));
    const options = call.options as Record<string, unknown>;
    expect(options).toEqual({ strength: 1, outputMode: 'alongsideOriginals', outputFlavor: 'ultraHdr', skipExisting: true, jobId: expect.any(String) });
    // The active pair was one of the batch, so it stays.
    expect(row('C')).toHaveAttribute('aria-current', 'true');

    const jobId = options.jobId as string;
    const step = (index: number, stem: string, message: string, status: ProcessProgressEvent['status'] = 'Processing') =>
      emit(progressEvent({ jobId, stem, index, total: 4, message, status, stage: 'decode_started' }));
    await step(1, 'A', 'A queued');
    await step(1, 'A', 'A decoding');
    expect(within(row('A')).getByText('A queued')).toBeInTheDocument();
    await act(async () => vi.advanceTimersByTime(250));
    expect(within(row('A')).getByText('A decoding')).toBeInTheDocument();
    await step(1, 'A', 'A failed', 'Error');
    await step(2, 'B', 'B queued');
    expect(screen.getByText('Processing 2/4 · B · Decode Started')).toBeInTheDocument();
    vi.useRealTimers();

    await act(async () =>
      answer.resolve({
        jobId,
        total: 4,
        succeeded: 1,
        failed: 1,
        skipped: 1,
        canceled: 1,
        results: [
          { stem: 'A', status: 'Error', report: null, error: 'ultrahdr_app encode failed: boom' },
          { stem: 'B', status: 'Done', report: { output_flavor: 'ultrahdr' }, error: null },
          { stem: 'C', status: 'Info', report: null, error: null },
          { stem: 'D', status: 'Canceled', report: null, error: null },
        ],
      }),
    );
    expect(screen.getByText('1/4 done · 1 skipped · 1 failed · 1 canceled')).toBeInTheDocument();
    expect(within(row('A')).getByText('Pipeline failed.')).toBeInTheDocument();
    expect(within(row('C')).getByText('Skipped because the existing output already matches the selected HDR flavor.')).toBeInTheDocument();

    backend.on('process_batch', () => new Promise(() => {}));
    fireEvent.click(screen.getByRole('button', { name: 'Retry Failed' }));
    expect(backend.callsOf('process_batch')[1].pairs).toEqual([
      { stem: 'A', dng: '/shoot/A.dng', jpeg: '/shoot/A.jpg' },
      { stem: 'D', dng: '/shoot/D.dng', jpeg: '/shoot/D.jpg' },
    ]);
    // C was not among them: the first of the retry becomes the active pair.
    expect(row('A')).toHaveAttribute('aria-current', 'true');
    expect(screen.queryByText('1/4 done · 1 skipped · 1 failed · 1 canceled')).not.toBeInTheDocument();
  });

  it('two pairs of one stem in two subfolders keep their own row, selection, progress, answer, retry and report', async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ suppressPerformanceWarning: true }));
    await startScreen();
    const day1 = pair('DSCF0001', 'RAF', '/Shoots/Trip/day1');
    const day2 = pair('DSCF0001', 'RAF', '/Shoots/Trip/day2');
    const other = pair('DSCF0002', 'RAF', '/Shoots/Trip/day2');
    await scan([day1, day2, other], '/Shoots/Trip');
    const [first, second, single] = ['day1/DSCF0001.RAF', 'day2/DSCF0001.RAF', 'DSCF0002'];
    expect(within(row(first)).getByText('day1/DSCF0001.RAF')).toBeInTheDocument();
    expect(within(row(first)).getByText('DSCF0001')).toBeInTheDocument();
    expect(screen.getByRole('checkbox', { name: `Select ${first} for processing` })).toBeChecked();
    expect(screen.getByRole('checkbox', { name: `Select ${second} for processing` })).not.toBeChecked();

    // Each checkbox selects its own pair only.
    fireEvent.click(screen.getByRole('checkbox', { name: `Select ${second} for processing` }));
    fireEvent.click(screen.getByRole('checkbox', { name: `Select ${first} for processing` }));
    expect(row(first)).toHaveAttribute('aria-selected', 'false');
    expect(row(second)).toHaveAttribute('aria-selected', 'true');
    expect(screen.getByText('1 selected for processing')).toBeInTheDocument();

    backend.on('process_pair', () => new Promise(() => {}));
    const answer = deferred<BatchProcessResponse>();
    backend.on('process_batch', () => answer.promise);
    fireEvent.click(screen.getByRole('button', { name: 'Process All' }));
    const [call] = backend.callsOf('process_batch');
    expect(call.pairs).toEqual([day1, day2, other].map(({ stem, dng, jpeg }) => ({ stem, dng, jpeg })));
    const jobId = (call.options as { jobId: string }).jobId;

    // Progress goes to the pair whose RAW the event names.
    await emit(eventOf(day1, { jobId, index: 1, total: 3, message: 'Decoding RAW' }));
    expect(within(row(first)).getByText('Decoding RAW')).toBeInTheDocument();
    expect(within(row(second)).queryByText('Decoding RAW')).not.toBeInTheDocument();
    await emit(eventOf(day2, { jobId, index: 2, total: 3, stage: 'failed', status: 'Error', message: 'Pipeline failed.', error: 'decode failed' }));
    expect(within(row(second)).getByText('Error')).toHaveClass('badge');
    expect(within(row(first)).getByText('Processing')).toHaveClass('badge');

    // The answer's results, stems alike, go to the pairs by their position in the request.
    await act(async () =>
      answer.resolve({
        jobId,
        total: 3,
        succeeded: 1,
        failed: 1,
        skipped: 0,
        canceled: 1,
        results: [
          { stem: 'DSCF0001', status: 'Done', report: { output_flavor: 'ultrahdr', profile_name: 'aggressive' }, error: null },
          { stem: 'DSCF0001', status: 'Error', report: null, error: 'decode failed' },
          { stem: 'DSCF0002', status: 'Canceled', report: null, error: null },
        ],
      }),
    );
    expect(within(row(first)).getByText('Done')).toHaveClass('badge-done');
    expect(within(row(second)).getByText('Error')).toHaveClass('badge');
    expect(within(row(single)).getByText('Canceled')).toHaveClass('badge');

    // The report panel shows the clicked pair's own record.
    fireEvent.click(within(row(second)).getByText('DSCF0001'));
    expect(within(reportPanel()).getByRole('heading', { name: 'DSCF0001' })).toBeInTheDocument();
    expect(within(reportPanel()).getByText('Status').nextSibling).toHaveTextContent('Error');
    expect(within(reportPanel()).getByRole('alert')).toHaveTextContent('decode failed');
    fireEvent.click(within(row(first)).getByText('DSCF0001'));
    expect(within(reportPanel()).getByText('Status').nextSibling).toHaveTextContent('Done');
    expect(within(reportPanel()).getByText('Profile').nextSibling).toHaveTextContent('aggressive');
    expect(within(reportPanel()).queryByRole('alert')).not.toBeInTheDocument();

    // Retry takes the failed DSCF0001 only, and the cancelled pair.
    backend.on('process_batch', () => new Promise(() => {}));
    fireEvent.click(screen.getByRole('button', { name: 'Retry Failed' }));
    expect(backend.callsOf('process_batch')[1].pairs).toEqual([day2, other].map(({ stem, dng, jpeg }) => ({ stem, dng, jpeg })));
    expect(row(second)).toHaveAttribute('aria-current', 'true');
    expect(within(row(first)).getByText('Done')).toHaveClass('badge-done');
  });

  // Role queries over 151 rows are slow in jsdom: this test queries the settings panel only, and gets time.
  it('holds runs above 150 pairs back, and says why', async () => {
    await startScreen();
    await scan(pairs(151));
    const panel = settingsPanel();
    expect(within(panel).getByRole('button', { name: 'Process All' })).toBeDisabled();
    expect(
      within(panel).getByText('Batch processing is disabled above 150 matched pairs. Use smaller shoot folders for full-batch runs.'),
    ).toBeInTheDocument();
    fireEvent.click(within(folderPanel()).getByText('Select All'));
    expect(within(panel).getByRole('button', { name: 'Process Selected (151)' })).toBeDisabled();
    expect(
      within(panel).getByText('Selected runs are capped at 150 files. Reduce the selection or split the shoot into smaller runs.'),
    ).toBeInTheDocument();
    fireEvent.click(screen.getByLabelText('Select IMG_0151 for processing'));
    expect(within(panel).getByRole('button', { name: 'Process Selected (150)' })).toBeEnabled();
    expect(within(panel).queryByText(/Selected runs are capped/)).not.toBeInTheDocument();
  }, 30_000);
});

describe('rendering under a stream of events', () => {
  it("renders only the row of the pair whose event arrived", async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ suppressPerformanceWarning: true }));
    await startScreen();
    const shoot = pairs(150);
    await scan(shoot);
    backend.on('process_batch', () => new Promise(() => {}));
    fireEvent.click(within(settingsPanel()).getByText('Process All'));
    const jobId = (backend.callsOf('process_batch')[0].options as { jobId: string }).jobId;

    vi.mocked(statusTone).mockClear();
    await emit(progressEvent({ jobId, stem: shoot[4].stem, index: 5, total: 150, message: 'Decoding RAW' }));
    expect(within(settingsPanel()).getByText('Processing 5/150 · IMG_0005 · Decode Started')).toBeInTheDocument();
    expect(vi.mocked(statusTone).mock.calls).toEqual([['Processing']]);
  }, 30_000);
});

describe('settings panel', () => {
  it('shows the output folder only for a separate folder and keeps it while hidden', async () => {
    await startScreen();
    fireEvent.change(screen.getByLabelText('Output folder'), { target: { value: '/Exports' } });
    fireEvent.click(screen.getByRole('button', { name: 'Alongside originals' }));
    expect(screen.queryByLabelText('Output folder')).not.toBeInTheDocument();
    expect(stored()).toMatchObject({ outputMode: 'alongsideOriginals', outputDir: '/Exports' });
    fireEvent.click(screen.getByRole('button', { name: 'Separate folder' }));
    expect(screen.getByLabelText('Output folder')).toHaveValue('/Exports');
  });

  it('moves the strength of the current flavor only, with the readout', async () => {
    await startScreen();
    const slider = screen.getByRole('slider', { name: 'HDR strength' });
    expect(slider).toHaveAttribute('min', '-0.25');
    expect(slider).toHaveAttribute('max', '1');
    expect(slider).toHaveAttribute('step', '0.01');
    fireEvent.change(slider, { target: { value: '0.37' } });
    expect(screen.getByText('Custom 37%')).toBeInTheDocument();
    expect(screen.queryByRole('button', { pressed: true, name: /Subtle|Balanced|Punchy|Aggressive/ })).not.toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Web HDR' }));
    expect(screen.getByRole('button', { name: 'Balanced', pressed: true })).toBeInTheDocument();
    expect(screen.getByText(/final filenames end in/)).toHaveTextContent(/end in _web\.$/);
    fireEvent.click(screen.getByRole('button', { name: 'Subtle' }));
    expect(screen.getByText('-25%')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Ultra HDR Master' }));
    expect(screen.getByText('Custom 37%')).toBeInTheDocument();
    expect(stored()).toMatchObject({ strength: 0.37, ultraHdrStrength: 0.37, webHdrStrength: -0.25 });
  });
});
