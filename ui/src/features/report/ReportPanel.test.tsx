import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import type { FilePair, PipelineReport, ProcessProgressEvent } from '../../api/types';
import { invoke, revealItem } from '../../platform';
import { freshRuntime, type PairRuntime } from '../../shared/runtime';
import { ReportPanel, type ReportPanelProps } from './index';

vi.mock('../../platform', () => ({
  invoke: vi.fn(),
  revealItem: vi.fn(),
  openUrl: vi.fn(),
  listen: vi.fn(),
  pickFolder: vi.fn(),
}));

const invokeMock = vi.mocked(invoke);
const revealMock = vi.mocked(revealItem);

const pair: FilePair = { stem: 'DSCF0042', dng: '/shoot/DSCF0042.dng', jpeg: '/shoot/DSCF0042.jpg', status: 'Pending' };

function event(stage: string, status: ProcessProgressEvent['status'], message: string): ProcessProgressEvent {
  return {
    jobId: 'job-1',
    stem: pair.stem,
    dngPath: pair.dng,
    jpegPath: pair.jpeg,
    index: 1,
    total: 1,
    stage,
    status,
    message,
    resultJpgPath: null,
    warnings: [],
    error: null,
    report: null,
  };
}

function doneReport(path: string, extra: PipelineReport = {}): PipelineReport {
  return {
    output_flavor: 'ultrahdr',
    output_jpg_path: path,
    result_jpg_path: path,
    profile_name: 'balanced',
    strength: 1,
    hdr_ev_offset: 0.25,
    max_content_boost: 6,
    width: 6000,
    height: 4000,
    output_size_bytes: 1000,
    warnings: [],
    validation: { decode_probe_ok: true },
    ...extra,
  };
}

function done(report: PipelineReport): PairRuntime {
  return { ...freshRuntime('Done'), stage: 'completed', report, events: [event('completed', 'Done', 'HDR JPEG written.')] };
}

function props(overrides: Partial<ReportPanelProps> = {}): ReportPanelProps {
  return { pair, runtime: undefined, outputMode: 'separateFolder', outputFlavor: 'ultraHdr', ...overrides };
}

function metric(label: string): string | null {
  const term = screen.getAllByText(label, { selector: 'dt' });
  expect(term).toHaveLength(1);
  return term[0].nextElementSibling?.textContent ?? null;
}

const preview = { primary: 'data:image/jpeg;base64,AAAA', gainMap: 'data:image/jpeg;base64,BBBB' };

beforeEach(() => {
  invokeMock.mockReset();
  revealMock.mockReset();
});

describe('ReportPanel', () => {
  it('shows only the placeholder without an active pair', () => {
    render(<ReportPanel {...props({ pair: null })} />);
    expect(screen.getByRole('heading', { name: 'No Pair Selected' })).toBeInTheDocument();
    expect(screen.getByText('Scan a folder to inspect matched RAW + JPEG pairs.')).toBeInTheDocument();
    expect(screen.queryByText('Status')).not.toBeInTheDocument();
    expect(screen.queryByText(/Stage events and alignment details/)).not.toBeInTheDocument();
  });

  it('shows a pair that failed without a report: first grid, the failure and its timeline, no report grids', () => {
    const runtime: PairRuntime = {
      ...freshRuntime('Error'),
      stage: 'failed',
      error: 'Pipeline failed: RAW file could not be opened.',
      events: [event('queued', 'Pending', 'Queued.'), event('decode_started', 'Processing', 'Decoding RAW.'), event('failed', 'Error', 'Pipeline failed.')],
    };
    render(<ReportPanel {...props({ runtime })} />);
    expect(screen.getByRole('heading', { name: 'DSCF0042' })).toBeInTheDocument();
    expect(metric('Status')).toBe('Error');
    expect(metric('Last stage')).toBe('Failed');
    expect(metric('Events')).toBe('3');
    expect(metric('HDR flavor')).toBe('Ultra HDR Master');
    expect(screen.getByRole('alert')).toHaveTextContent('Pipeline failed: RAW file could not be opened.');
    for (const absent of ['Output JPEG', 'Profile', 'JPEG raster', 'Validation']) {
      expect(screen.queryByText(absent)).not.toBeInTheDocument();
    }
    const rows = within(screen.getByRole('list', { name: 'Timeline' })).getAllByRole('listitem');
    expect(rows.map((row) => row.textContent)).toEqual(['Queued Queued.', 'Decode Started Decoding RAW.', 'Failed Pipeline failed.']);
    expect(rows[2].querySelector('.report-dot')).toHaveClass('report-tone-error');
    expect(rows[1].querySelector('.report-dot')).toHaveClass('report-tone-processing');
    expect(invokeMock).not.toHaveBeenCalled();
  });

  it('shows Pending, Idle and the timeline placeholder for a pair that never ran', () => {
    render(<ReportPanel {...props({ outputFlavor: 'webHdr' })} />);
    expect(metric('Status')).toBe('Pending');
    expect(metric('Last stage')).toBe('Idle');
    expect(metric('Events')).toBe('0');
    expect(metric('HDR flavor')).toBe('Web HDR');
    expect(screen.getByText(/^Scan a shoot folder, inspect the matched pairs/)).toBeInTheDocument();
  });

  it('takes the output strategy from the setting, not from the report', async () => {
    invokeMock.mockResolvedValue(preview);
    const runtime = done(doneReport('/shoot/UltraHDR Output/DSCF0042_ultraHDR.jpg'));
    const { rerender } = render(<ReportPanel {...props({ runtime })} />);
    expect(metric('Output strategy')).toBe('Separate folder');
    rerender(<ReportPanel {...props({ runtime, outputMode: 'alongsideOriginals' })} />);
    expect(metric('Output strategy')).toBe('Alongside originals');
    // The flavor row follows the report once there is one.
    rerender(<ReportPanel {...props({ runtime, outputFlavor: 'webHdr' })} />);
    expect(metric('HDR flavor')).toBe('Ultra HDR Master');
    await act(async () => {});
  });

  it('shows the web note, the research warning and the report warnings in order', async () => {
    invokeMock.mockResolvedValue(preview);
    const web = done(doneReport('/out/a_web.jpg', { output_flavor: 'web-hdr', warnings: ['First warning.', 'Second warning.'] }));
    const { rerender } = render(<ReportPanel {...props({ runtime: web })} />);
    expect(screen.getByText(/^Web HDR uses the fixed web-delivery preset/)).toBeInTheDocument();
    expect(screen.queryByText(/^Internal research output/)).not.toBeInTheDocument();
    const warnings = screen.getByLabelText('Warnings');
    expect([...warnings.querySelectorAll('p')].map((p) => p.textContent)).toEqual(['First warning.', 'Second warning.']);

    const native = done(doneReport('/out/a_native.jpg', { output_flavor: 'apple-native', apple_gain_boost_ev: 0.55 }));
    rerender(<ReportPanel {...props({ runtime: native })} />);
    expect(screen.getByText(/^Internal research output/)).toBeInTheDocument();
    expect(screen.queryByText(/^Web HDR uses/)).not.toBeInTheDocument();
    expect(screen.queryByLabelText('Warnings')).not.toBeInTheDocument();
    expect(metric('Apple gain boost')).toBe('+0.6 EV');
    expect(metric('HDR flavor')).toBe('Internal Apple Native Research');
    await act(async () => {});
  });

  it('falls back to result_jpg_path for the output card', async () => {
    invokeMock.mockResolvedValue(preview);
    const report = doneReport('', { output_jpg_path: undefined, result_jpg_path: '/res/a.jpg' });
    render(<ReportPanel {...props({ runtime: done(report) })} />);
    expect(screen.getByText('/res/a.jpg')).toBeInTheDocument();
    await act(async () => {});
    expect(invokeMock).toHaveBeenCalledWith('output_preview', { path: '/res/a.jpg' });
  });

  it('"Show in Folder" reveals the output and shows a failure under the card without throwing', async () => {
    invokeMock.mockResolvedValue(preview);
    revealMock.mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error('No file manager could show the file.'));
    const user = userEvent.setup();
    render(<ReportPanel {...props({ runtime: done(doneReport('/out/DSCF0042_ultraHDR.jpg')) })} />);
    await user.click(screen.getByRole('button', { name: 'Show in Folder' }));
    expect(revealMock).toHaveBeenCalledWith('/out/DSCF0042_ultraHDR.jpg');
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Show in Folder' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('No file manager could show the file.');
  });

  it('has no "Show in Folder" without an output path', () => {
    const runtime = done(doneReport('', { output_jpg_path: null, result_jpg_path: null }));
    render(<ReportPanel {...props({ runtime })} />);
    expect(screen.queryByRole('button', { name: 'Show in Folder' })).not.toBeInTheDocument();
    expect(invokeMock).not.toHaveBeenCalled();
  });
});

describe('output previews', () => {
  it('are requested once per output and reused when the output is shown again', async () => {
    invokeMock.mockImplementation(async (_command, args) => ({
      primary: `data:image/jpeg;base64,${btoa(String((args as { path: string }).path))}`,
      gainMap: 'data:image/jpeg;base64,AAAA',
    }));
    const a = done(doneReport('/out/a.jpg'));
    const b = done(doneReport('/out/b.jpg'));
    const { rerender } = render(<ReportPanel {...props({ runtime: a })} />);
    const first = await screen.findByAltText(/a\.jpg: the camera JPEG/);
    expect(first).toHaveAttribute('src', `data:image/jpeg;base64,${btoa('/out/a.jpg')}`);
    expect(screen.getByText('Camera JPEG')).toBeInTheDocument();
    expect(screen.getByText('Where HDR brightens')).toBeInTheDocument();
    expect(screen.getByAltText(/a\.jpg: gain map/)).toHaveAttribute('src', 'data:image/jpeg;base64,AAAA');

    // New runtime objects for the same output (a later event, the batch answer) ask for nothing new.
    rerender(<ReportPanel {...props({ runtime: { ...a, report: { ...a.report! } }, outputMode: 'alongsideOriginals' })} />);
    await act(async () => {});
    expect(invokeMock).toHaveBeenCalledTimes(1);

    rerender(<ReportPanel {...props({ runtime: b })} />);
    await screen.findByAltText(/b\.jpg: the camera JPEG/);
    rerender(<ReportPanel {...props({ runtime: a })} />);
    expect(await screen.findByAltText(/a\.jpg: the camera JPEG/)).toBeInTheDocument();
    expect(invokeMock.mock.calls).toEqual([
      ['output_preview', { path: '/out/a.jpg' }],
      ['output_preview', { path: '/out/b.jpg' }],
    ]);
  });

  it('are requested again when a new run rewrites the same path', async () => {
    invokeMock.mockResolvedValue(preview);
    const first = done(doneReport('/out/a.jpg', { output_size_bytes: 1000 }));
    const rerun = done(doneReport('/out/a.jpg', { output_size_bytes: 1200, strength: 0.5 }));
    const { rerender } = render(<ReportPanel {...props({ runtime: first })} />);
    await screen.findByAltText(/the camera JPEG/);
    rerender(<ReportPanel {...props({ runtime: rerun })} />);
    await act(async () => {});
    expect(invokeMock).toHaveBeenCalledTimes(2);
  });

  it('show nothing when the request fails or answers something else', async () => {
    invokeMock.mockRejectedValueOnce(new Error('Unknown command: output_preview')).mockResolvedValueOnce({ primary: 'https://example.com/x.jpg', gainMap: '' });
    const { rerender, container } = render(<ReportPanel {...props({ runtime: done(doneReport('/out/a.jpg')) })} />);
    await act(async () => {});
    expect(container.querySelector('.report-previews')).toBeNull();
    expect(screen.queryByText('Camera JPEG')).not.toBeInTheDocument();
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    rerender(<ReportPanel {...props({ runtime: done(doneReport('/out/b.jpg')) })} />);
    await act(async () => {});
    expect(screen.queryByRole('img')).not.toBeInTheDocument();
    expect(container.querySelector('.report-previews')).toBeNull();
  });

  it('ignore an answer for an output that is no longer shown', async () => {
    let answerA: (value: unknown) => void = () => {};
    invokeMock.mockImplementationOnce(() => new Promise((resolve) => (answerA = resolve)));
    invokeMock.mockImplementationOnce(() => new Promise(() => {}));
    const { rerender } = render(<ReportPanel {...props({ runtime: done(doneReport('/out/a.jpg')) })} />);
    rerender(<ReportPanel {...props({ runtime: done(doneReport('/out/b.jpg')) })} />);
    await act(async () => answerA(preview));
    expect(screen.queryByRole('img')).not.toBeInTheDocument();
  });
});
