// Display rules shared by the pair list, the run lines and the report panel.
import type { PairStatus } from '../api/types';

// "skipped_existing" -> "Skipped Existing"; no stage -> "Idle".
export function stageTitle(stage: string | null | undefined): string {
  if (!stage) return 'Idle';
  return stage
    .split('_')
    .filter((word) => word.length > 0)
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join(' ');
}

export type StatusTone = 'done' | 'processing' | 'info' | 'warning' | 'error' | 'canceled' | 'neutral';

const TONES: Record<string, StatusTone> = {
  Done: 'done',
  Processing: 'processing',
  Info: 'info',
  Warning: 'warning',
  Error: 'error',
  Canceled: 'canceled',
};

// The colour family of a status badge or dot ("Pending" and anything unknown are neutral).
export function statusTone(status: PairStatus | string | null | undefined): StatusTone {
  return (status && TONES[status]) || 'neutral';
}
