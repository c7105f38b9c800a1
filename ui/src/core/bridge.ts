// The page's side of the command bridge that the program injects before the page runs:
// invoke(cmd, args) answers the command's JSON value or rejects with its error text, and
// listen(event, cb) delivers {event, payload} until the returned function is called.

export interface BridgeEvent {
  event: string;
  payload: unknown;
}

export interface VestrionBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (e: BridgeEvent) => void): () => void;
}

declare global {
  interface Window {
    vestrion?: VestrionBridge;
  }
}

const BRIDGE_MISSING = 'страница открыта вне программы: связь с ядром недоступна';

const missingBridge: VestrionBridge = {
  invoke: () => Promise.reject(BRIDGE_MISSING),
  listen: () => () => {},
};

export function getBridge(): VestrionBridge {
  return window.vestrion ?? missingBridge;
}
