// A minimal observable state holder: the controller writes, components re-render on change.

import { useEffect, useState } from 'preact/hooks';

export class Store<S extends object> {
  private listeners = new Set<() => void>();
  private changes = 0;

  constructor(private state: S) {}

  get(): S {
    return this.state;
  }

  /** Counts changes, so a subscriber can tell whether it missed one. */
  get version(): number {
    return this.changes;
  }

  update(change: Partial<S> | ((s: S) => Partial<S>)): void {
    const patch = typeof change === 'function' ? change(this.state) : change;
    this.state = { ...this.state, ...patch };
    this.changes++;
    for (const listener of [...this.listeners]) listener();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export function useStore<S extends object>(store: Store<S>): S {
  const [, setVersion] = useState(store.version);
  const rendered = store.version;
  useEffect(() => {
    const unsubscribe = store.subscribe(() => setVersion(store.version));
    // A change between this render and the subscription (answers arrive at any time) is not lost.
    if (store.version !== rendered) setVersion(store.version);
    return unsubscribe;
  }, [store]);
  return store.get();
}
