// What every part of the controller works over: the page's one store, the bridge and the clock,
// and the other parts, reached when a method runs (they are all made before any is called).

import type { VestrionBridge } from './bridge';
import type { UiState } from './state';
import type { Store } from './store';
import type { Conversations } from './conversations';
import type { Documents } from './documents';
import type { Generation } from './generation';
import type { ModelPart } from './model';
import type { Notices } from './notices';
import type { Speech } from './speech';

export interface Parts {
  readonly conversations: Conversations;
  readonly generation: Generation;
  readonly model: ModelPart;
  readonly documents: Documents;
  readonly speech: Speech;
  readonly notices: Notices;
}

export interface Shared {
  readonly store: Store<UiState>;
  readonly bridge: VestrionBridge;
  readonly now: () => number;
  readonly parts: Parts;
}

export abstract class Part {
  constructor(protected readonly shared: Shared) {}

  protected get state(): UiState {
    return this.shared.store.get();
  }

  protected set(change: Partial<UiState> | ((s: UiState) => Partial<UiState>)): void {
    this.shared.store.update(change);
  }

  protected get bridge(): VestrionBridge {
    return this.shared.bridge;
  }

  protected get parts(): Parts {
    return this.shared.parts;
  }

  protected now(): number {
    return this.shared.now();
  }
}
