import { beforeEach, describe, expect, it, vi } from 'vitest';
import commands from './commands.json';

const invoke = vi.fn();
vi.mock('../platform', () => ({ invoke: (...args: unknown[]) => invoke(...args) }));

const api = await import('./index');

beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue('answer');
});

describe('backend commands', () => {
  it('calls every command of the table, and only those', () => {
    expect([...api.CALLED_COMMANDS].sort()).toEqual(commands.map((entry) => entry.name).sort());
  });

  it.each([
    ['scanFolder', () => api.scanFolder('/Shoots/Day1'), 'scan_folder', { path: '/Shoots/Day1' }],
    [
      'processPair',
      () => api.processPair('/a/A.dng', '/a/A.jpg', { jobId: 'j', skipExisting: false }),
      'process_pair',
      { dngPath: '/a/A.dng', jpegPath: '/a/A.jpg', options: { jobId: 'j', skipExisting: false } },
    ],
    [
      'processPair without options',
      () => api.processPair('/a/A.dng', '/a/A.jpg'),
      'process_pair',
      { dngPath: '/a/A.dng', jpegPath: '/a/A.jpg' },
    ],
    [
      'processBatch',
      () => api.processBatch([{ stem: 'A', dng: '/a/A.dng', jpeg: '/a/A.jpg' }], { jobId: 'j' }),
      'process_batch',
      { pairs: [{ stem: 'A', dng: '/a/A.dng', jpeg: '/a/A.jpg' }], options: { jobId: 'j' } },
    ],
    ['cancelJob', () => api.cancelJob('j'), 'cancel_job', { jobId: 'j' }],
    ['strengthConfig', () => api.strengthConfig(), 'strength_config', {}],
    ['outputFlavorSupport', () => api.outputFlavorSupport(), 'output_flavor_support', {}],
    ['checkForUpdates', () => api.checkForUpdates(), 'check_for_updates', {}],
    ['outputPreview', () => api.outputPreview('/out/A_ultraHDR.jpg'), 'output_preview', { path: '/out/A_ultraHDR.jpg' }],
  ])('%s sends its name and argument keys', async (_name, run, command, args) => {
    await expect(run()).resolves.toBe('answer');
    expect(invoke).toHaveBeenCalledWith(command, args);
  });

  it('passes the backend failure text through unchanged', async () => {
    invoke.mockRejectedValue(new Error('Folder not found: /nope'));
    await expect(api.scanFolder('/nope')).rejects.toThrow(/^Folder not found: \/nope$/);
  });
});
