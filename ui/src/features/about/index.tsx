// Placeholder until the About dialog and the update notice land; their props are the contract with the screen.
import type { UpdateCheckResult } from '../../api/types';

export type AboutTab = 'about' | 'updates' | 'notices' | 'privacy' | 'terms';

export interface UpdateCheckState {
  busy: boolean;
  lastResult: UpdateCheckResult | null;
  statusText: string | null;
  dialogResult: UpdateCheckResult | null;
}

export const INITIAL_UPDATE_CHECK: UpdateCheckState = { busy: false, lastResult: null, statusText: null, dialogResult: null };

// The update check flow: calls check_for_updates and reports each state change through `update`.
export async function runUpdateCheck(update: (change: (state: UpdateCheckState) => UpdateCheckState) => void): Promise<void> {
  update((state) => state);
}

export interface AboutDialogProps {
  tab: AboutTab;
  onTabChange: (tab: AboutTab) => void;
  onClose: () => void;
  updateCheck: UpdateCheckState;
  onCheckForUpdates: () => void;
}

export function AboutDialog(_props: AboutDialogProps) {
  return null;
}

export interface UpdateDialogProps {
  result: UpdateCheckResult;
  onClose: () => void;
}

export function UpdateDialog(_props: UpdateDialogProps) {
  return null;
}
