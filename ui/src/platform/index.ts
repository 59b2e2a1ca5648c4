// The page's only door to the outside: backend commands, events, the folder picker, the opener.
import { DIALOG_OPEN, OPENER_REVEAL_ITEM, post, subscribe, type EventHandler } from './bridge';

export type { EventHandler } from './bridge';

export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return post(command, args) as Promise<T>;
}

export function listen(event: string, handler: EventHandler): () => void {
  return subscribe(event, handler);
}

export async function pickFolder({ title }: { title: string }): Promise<string | null> {
  const chosen = await post(DIALOG_OPEN, { title, directory: true, multiple: false });
  return typeof chosen === 'string' ? chosen : null;
}

// The opener is loaded on first use, as a chunk of its own.
export async function openUrl(url: string): Promise<void> {
  const opener = await import('./opener');
  await opener.openUrl(url);
}

export async function revealItem(path: string): Promise<void> {
  await post(OPENER_REVEAL_ITEM, { path });
}
