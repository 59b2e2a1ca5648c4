// The bridge between this page and the desktop window that hosts it. The window (app/src/shell) implements
// the other side of exactly this contract; keep the two in step.
//
// Calls, page -> window:
//   window.webkit.messageHandlers.glintrove.postMessage({ command, args })
//   WebKit's reply-capable script message handler: postMessage returns a Promise that resolves with the
//   command's result (any JSON value) or rejects with an Error whose message is the backend's error text,
//   unchanged. `command` is a backend command name (see ../api/commands.json) or one of the reserved calls
//   below; `args` is always a JSON object of named arguments (camelCase keys).
//
// Reserved calls, answered by the window itself rather than by the command table:
//   "plugin:dialog|open"               { title: string, directory: boolean, multiple: boolean }
//                                      -> the chosen path (string), or null when the picker was cancelled
//   "plugin:opener|open_url"           { url: string }  -> null; rejects when the URL is refused (only
//                                      https URLs with a host) or nothing could open it
//   "plugin:opener|reveal_item_in_dir" { path: string } -> null; shows the file in the desktop's file manager
//
// Events, window -> page:
//   the window calls window.__glintrove_emit(name, payload) with the event's name (for example
//   "pipeline-progress") and its payload as a JSON value (already parsed, not a string). The page defines
//   __glintrove_emit before any event can arrive (this module installs it when first loaded) and fans each
//   event out to the listeners registered for its name. Events for names nobody listens to are dropped.

export const MESSAGE_HANDLER = 'glintrove';
export const EMIT_FUNCTION = '__glintrove_emit';

export const DIALOG_OPEN = 'plugin:dialog|open';
export const OPENER_OPEN_URL = 'plugin:opener|open_url';
export const OPENER_REVEAL_ITEM = 'plugin:opener|reveal_item_in_dir';

export interface BridgeMessage {
  command: string;
  args: Record<string, unknown>;
}

interface ReplyingMessageHandler {
  postMessage(message: BridgeMessage): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ReplyingMessageHandler | undefined> };
    __glintrove_emit?: (name: string, payload: unknown) => void;
  }
}

export type EventHandler = (payload: unknown) => void;

const listeners = new Map<string, Set<EventHandler>>();

function dispatchEvent(name: string, payload: unknown): void {
  const handlers = listeners.get(name);
  if (!handlers) return;
  for (const handler of [...handlers]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`listener of "${name}" failed`, error);
    }
  }
}

if (typeof window !== 'undefined') {
  window[EMIT_FUNCTION] = dispatchEvent;
}

function messageHandler(): ReplyingMessageHandler {
  const handler = typeof window !== 'undefined' ? window.webkit?.messageHandlers?.[MESSAGE_HANDLER] : undefined;
  if (!handler) throw new Error('Glintrove must run inside its desktop window: the backend bridge is missing.');
  return handler;
}

export async function post(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  try {
    return await messageHandler().postMessage({ command, args });
  } catch (error) {
    // The backend's text reaches the caller unchanged, always as an Error.
    if (error instanceof Error) throw error;
    throw new Error(String(error));
  }
}

export function subscribe(name: string, handler: EventHandler): () => void {
  let handlers = listeners.get(name);
  if (!handlers) {
    handlers = new Set();
    listeners.set(name, handlers);
  }
  handlers.add(handler);
  return () => {
    const current = listeners.get(name);
    current?.delete(handler);
    if (current && current.size === 0) listeners.delete(name);
  };
}
