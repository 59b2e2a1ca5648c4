// What the page knows of one pair's processing: its status and stage, the newest events and the results.
import type { PairStatus, PipelineReport, ProcessProgressEvent } from '../api/types';

export const EVENT_HISTORY = 12;

export interface PairRuntime {
  status: PairStatus;
  stage: string | null;
  message: string | null;
  report: PipelineReport | null;
  error: string | null;
  events: ProcessProgressEvent[];
}

export function freshRuntime(status: PairStatus = 'Pending'): PairRuntime {
  return { status, stage: null, message: null, report: null, error: null, events: [] };
}
