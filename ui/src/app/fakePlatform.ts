// A stand-in for the platform module in the screen's tests: commands answered by per-test handlers,
// every call recorded, events emitted by hand, a folder picker with a preset answer.
import type { EventHandler } from '../platform';

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export const backend = {
  handlers: new Map<string, CommandHandler>(),
  calls: [] as { command: string; args: Record<string, unknown> }[],
  listeners: new Map<string, Set<EventHandler>>(),
  pickerAnswer: null as string | null,
  pickerTitles: [] as string[],

  reset(): void {
    this.handlers.clear();
    this.calls = [];
    this.listeners.clear();
    this.pickerAnswer = null;
    this.pickerTitles = [];
  },

  on(command: string, handler: CommandHandler): void {
    this.handlers.set(command, handler);
  },

  emit(name: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(name) ?? [])]) handler(payload);
  },

  callsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  },
};

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  backend.calls.push({ command, args });
  const handler = backend.handlers.get(command);
  if (!handler) throw new Error(`no fake answer for ${command}`);
  return (await handler(args)) as T;
}

export function listen(event: string, handler: EventHandler): () => void {
  let handlers = backend.listeners.get(event);
  if (!handlers) backend.listeners.set(event, (handlers = new Set()));
  handlers.add(handler);
  return () => handlers.delete(handler);
}

export async function pickFolder({ title }: { title: string }): Promise<string | null> {
  backend.pickerTitles.push(title);
  return backend.pickerAnswer;
}

export async function openUrl(): Promise<void> {}

export async function revealItem(): Promise<void> {}

// A promise with its settle functions, for answers the test gives later.
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: Error) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}
