// The update check as the page runs it, and how the page opens web pages.
import type { UpdateCheckResult } from '../../api/types';
import { invoke, openUrl } from '../../platform';

export interface UpdateCheckState {
  busy: boolean;
  lastResult: UpdateCheckResult | null;
  statusText: string | null;
  // The result the update dialog shows; the dialog is open while it is set.
  dialogResult: UpdateCheckResult | null;
}

export const INITIAL_UPDATE_CHECK: UpdateCheckState = { busy: false, lastResult: null, statusText: null, dialogResult: null };

export type UpdateCheckChange = (state: UpdateCheckState) => UpdateCheckState;

function failureText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// Asks the backend once whether a newer release exists and reports every state change through `update`:
// busy while it runs, then the outcome as the status text, with the update dialog opened when a newer
// release exists. A failure becomes the status text and leaves the last result as it was.
export async function runUpdateCheck(update: (change: UpdateCheckChange) => void): Promise<void> {
  update((state) => ({ ...state, busy: true, statusText: null }));
  try {
    const result = await invoke<UpdateCheckResult>('check_for_updates');
    if (result.updateAvailable) {
      update((state) => ({
        ...state,
        lastResult: result,
        statusText: `Version ${result.latestVersion} is available.`,
        dialogResult: result,
      }));
    } else {
      update((state) => ({
        ...state,
        lastResult: result,
        statusText: `You're up to date on version ${result.currentVersion}.`,
      }));
    }
  } catch (error) {
    update((state) => ({ ...state, statusText: failureText(error) }));
  } finally {
    update((state) => ({ ...state, busy: false }));
  }
}

// Opens a web page in the default browser. A page that cannot be opened is not reported: the browser is
// the user's, and there is nothing the page could add.
export function openPage(url: string): void {
  Promise.resolve()
    .then(() => openUrl(url))
    .catch(() => {});
}
