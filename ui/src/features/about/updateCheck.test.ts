import type { UpdateCheckResult } from '../../api/types';
import { invoke, openUrl } from '../../platform';
import { INITIAL_UPDATE_CHECK, openPage, runUpdateCheck, type UpdateCheckState } from './updateCheck';

vi.mock('../../platform', () => ({ invoke: vi.fn(), openUrl: vi.fn(), revealItem: vi.fn(), listen: vi.fn(), pickFolder: vi.fn() }));

const invokeMock = vi.mocked(invoke);
const openUrlMock = vi.mocked(openUrl);

const result = (overrides: Partial<UpdateCheckResult> = {}): UpdateCheckResult => ({
  currentVersion: '1.3.4',
  latestVersion: '1.3.4',
  updateAvailable: false,
  publishedAt: '2026-04-29',
  downloadUrl: null,
  releaseNotes: [],
  ...overrides,
});

// Runs the check from `start` and returns every state it went through.
async function run(start: UpdateCheckState): Promise<UpdateCheckState[]> {
  let state = start;
  const seen: UpdateCheckState[] = [];
  await runUpdateCheck((change) => {
    state = change(state);
    seen.push(state);
  });
  return seen;
}

beforeEach(() => {
  invokeMock.mockReset();
  openUrlMock.mockReset();
});

describe('runUpdateCheck', () => {
  it('reports up to date without opening the dialog', async () => {
    invokeMock.mockResolvedValue(result());
    const seen = await run({ ...INITIAL_UPDATE_CHECK, statusText: 'Old status.' });
    expect(invokeMock).toHaveBeenCalledWith('check_for_updates');
    expect(seen[0]).toMatchObject({ busy: true, statusText: null });
    expect(seen.at(-1)).toEqual({
      busy: false,
      lastResult: result(),
      statusText: "You're up to date on version 1.3.4.",
      dialogResult: null,
    });
  });

  it('opens the dialog with the result when a newer release exists', async () => {
    const newer = result({ latestVersion: '1.4.0', updateAvailable: true, releaseNotes: ['Faster alignment.'] });
    invokeMock.mockResolvedValue(newer);
    const seen = await run(INITIAL_UPDATE_CHECK);
    expect(seen.at(-1)).toEqual({ busy: false, lastResult: newer, statusText: 'Version 1.4.0 is available.', dialogResult: newer });
  });

  it('shows a failure as the status and keeps the last result', async () => {
    const earlier = result();
    invokeMock.mockRejectedValue(new Error('Could not contact the update server: operation timed out'));
    const seen = await run({ ...INITIAL_UPDATE_CHECK, lastResult: earlier, statusText: "You're up to date on version 1.3.4." });
    expect(seen[0]).toMatchObject({ busy: true, statusText: null });
    expect(seen.at(-1)).toEqual({
      busy: false,
      lastResult: earlier,
      statusText: 'Could not contact the update server: operation timed out',
      dialogResult: null,
    });
  });

  it('ends not busy when the failure is not an Error', async () => {
    invokeMock.mockRejectedValue('Update manifest did not include a latest version.');
    const seen = await run(INITIAL_UPDATE_CHECK);
    expect(seen.at(-1)).toMatchObject({ busy: false, statusText: 'Update manifest did not include a latest version.' });
  });
});

describe('openPage', () => {
  it('swallows a page that cannot be opened, also when the opener throws at once', async () => {
    const unhandled = vi.fn();
    process.on('unhandledRejection', unhandled);
    try {
      openUrlMock.mockRejectedValueOnce(new Error('refused'));
      openPage('https://glintrove.fernwaystudio.com/#download');
      openUrlMock.mockImplementationOnce(() => {
        throw new Error('opener chunk missing');
      });
      expect(() => openPage('https://fernwaystudio.com')).not.toThrow();
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(openUrlMock.mock.calls).toEqual([['https://glintrove.fernwaystudio.com/#download'], ['https://fernwaystudio.com']]);
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off('unhandledRejection', unhandled);
    }
  });
});
