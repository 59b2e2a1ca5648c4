// Following one job's "pipeline-progress" events. Steps of a batch pair that is still processing arrive
// many times a second; they are collected and shown at most every 250 ms, while anything that changes
// what the user should see at once (the next pair, a status other than "Processing", any event of a
// single-pair job) is shown immediately, after the collected ones.
import type { ProcessProgressEvent } from '../../api/types';
import { FLUSH_INTERVAL_MS } from './requests';

export const PROGRESS_EVENT = 'pipeline-progress';

// Receives events to show, in arrival order; the last one is the live event.
export type DeliverEvents = (events: ProcessProgressEvent[]) => void;

interface Timers {
  set: (run: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
}

const browserTimers: Timers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

function isProgressEvent(payload: unknown): payload is ProcessProgressEvent {
  if (payload === null || typeof payload !== 'object') return false;
  const event = payload as Partial<ProcessProgressEvent>;
  return (
    typeof event.jobId === 'string' &&
    typeof event.stem === 'string' &&
    typeof event.dngPath === 'string' &&
    typeof event.index === 'number' &&
    typeof event.total === 'number' &&
    typeof event.status === 'string'
  );
}

export class ProgressFollower {
  private lastIndex: number | null = null;
  private buffer: ProcessProgressEvent[] = [];
  private timer: unknown = null;
  private ended = false;

  constructor(
    private readonly jobId: string,
    private readonly deliver: DeliverEvents,
    private readonly timers: Timers = browserTimers,
  ) {}

  // Takes one event payload as the window sends it.
  readonly receive = (payload: unknown): void => {
    if (this.ended || !isProgressEvent(payload) || payload.jobId !== this.jobId) return;
    if (payload.total > 1 && payload.status === 'Processing' && payload.index === this.lastIndex) {
      this.buffer.push(payload);
      this.lastIndex = payload.index;
      if (this.timer === null) this.timer = this.timers.set(() => this.flush(), FLUSH_INTERVAL_MS);
      return;
    }
    this.flush();
    this.lastIndex = payload.index;
    this.deliver([payload]);
  };

  // Shows the collected events now.
  flush(): void {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
    if (this.ended || this.buffer.length === 0) return;
    const events = this.buffer;
    this.buffer = [];
    this.deliver(events);
  }

  // Stops following: collected events are dropped and nothing is delivered any more.
  end(): void {
    this.ended = true;
    this.buffer = [];
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
  }
}
