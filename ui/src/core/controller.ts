// The page's state and everything it does with the core. Components read the store and call the
// methods below; nothing else talks to the bridge. Every call to the core can fail: each failure
// ends as a Russian sentence in the state, never as an exception, and never loses typed text.
// The work is done by one part per concern, each over the one store (core/part.ts): the
// conversations, asking and answering, the model, the profile and settings, speech, and notices.

import type { AssistantId } from '../lib/assistants';
import type { Conversation, Message } from '../lib/conversations';
import type { Profile, Settings } from '../lib/documents';
import type { TierState } from '../lib/model';
import { animationFrame, type Schedule } from '../lib/stream';
import type { VestrionBridge } from './bridge';
import { Conversations } from './conversations';
import { Documents } from './documents';
import { Generation, STREAM_SAVE_MS } from './generation';
import { ModelPart } from './model';
import { Notices } from './notices';
import type { Parts } from './part';
import { Speech } from './speech';
import { initialState, type ConfirmRequest, type DocumentName, type Toast, type ToastAction, type UiState } from './state';
import { Store } from './store';

export { SITE_HOST } from './notices';
export { STREAM_SAVE_MS } from './generation';
export { initialState } from './state';
export type {
  ConfirmRequest,
  DocumentName,
  DocumentProblem,
  ModelAction,
  StorageProblem,
  Toast,
  ToastAction,
  UiState,
} from './state';

export interface ControllerOptions {
  schedule?: Schedule;
  now?: () => number;
  /** A fresh sampling seed for each regenerated answer. */
  seed?: () => number;
  /** Plays a data URL; resolves when playback has started. */
  createAudio?: (url: string) => HTMLAudioElement;
  copy?: (text: string) => Promise<void>;
  /** How long after its text changed an answer being written is saved (default STREAM_SAVE_MS). */
  streamSaveMs?: number;
}

export class Controller implements Parts {
  readonly store = new Store<UiState>(initialState);
  readonly conversations: Conversations;
  readonly generation: Generation;
  readonly model: ModelPart;
  readonly documents: Documents;
  readonly speech: Speech;
  readonly notices: Notices;

  constructor(bridge: VestrionBridge, options: ControllerOptions = {}) {
    const shared = { store: this.store, bridge, now: options.now ?? Date.now, parts: this };
    this.conversations = new Conversations(shared);
    this.generation = new Generation(shared, {
      schedule: options.schedule ?? animationFrame,
      seed: options.seed ?? randomSeed,
      streamSaveMs: options.streamSaveMs ?? STREAM_SAVE_MS,
    });
    this.model = new ModelPart(shared);
    this.documents = new Documents(shared);
    this.speech = new Speech(shared, options.createAudio ?? ((url) => new Audio(url)));
    this.notices = new Notices(shared, options.copy);
  }

  get state(): UiState {
    return this.store.get();
  }

  start(): void {
    this.model.listen();
    this.generation.listen();
    this.model.read();
    void this.model.refreshTierState();
    void this.conversations.loadConversations();
    void this.documents.loadProfile();
    void this.documents.loadSettings();
    this.speech.preload();
  }

  // ---- conversations --------------------------------------------------------------------------

  loadConversations(): Promise<void> { return this.conversations.loadConversations(); }
  replaceUnreadableDocument(): void { this.conversations.replaceUnreadableDocument(); }
  dismissStorageProblem(): void { this.conversations.dismissStorageProblem(); }
  save(): Promise<void> { return this.conversations.save(); }
  get activeConversation(): Conversation | null { return this.conversations.activeConversation; }
  select(id: string | null): void { this.conversations.select(id); }
  newConversation(): void { this.conversations.newConversation(); }
  setAssistant(assistantId: AssistantId): void { this.conversations.setAssistant(assistantId); }
  rename(id: string, title: string): void { this.conversations.rename(id, title); }
  remove(id: string): void { this.conversations.remove(id); }
  getDraft(conversationId: string | null): string { return this.conversations.getDraft(conversationId); }
  setDraft(conversationId: string | null, text: string): void { this.conversations.setDraft(conversationId, text); }
  assistantOf(conversation: Conversation | null) { return this.conversations.assistantOf(conversation); }

  // ---- asking ---------------------------------------------------------------------------------

  sendBlockReason(): string | null { return this.generation.sendBlockReason(); }
  send(text: string): boolean { return this.generation.send(text); }
  regenerate(conversationId: string, different = true): void { this.generation.regenerate(conversationId, different); }
  startEdit(conversationId: string, messageId: string): void { this.generation.startEdit(conversationId, messageId); }
  cancelEdit(): void { this.generation.cancelEdit(); }
  resendEdited(text: string): boolean { return this.generation.resendEdited(text); }
  stop(): void { this.generation.stop(); }

  // ---- model ----------------------------------------------------------------------------------

  refreshTierState(): Promise<TierState | null> { return this.model.refreshTierState(); }
  retryModel(): Promise<void> { return this.model.retryModel(); }
  modelChangeBlockReason(): string | null { return this.model.modelChangeBlockReason(); }
  confirmUpdate(): void { this.model.confirmUpdate(); }
  confirmRedownload(): void { this.model.confirmRedownload(); }
  dismissUpdate(): void { this.model.dismissUpdate(); }

  // ---- profile and settings -------------------------------------------------------------------

  loadProfile(): Promise<void> { return this.documents.loadProfile(); }
  documentSaveBlock(name: DocumentName): string | null { return this.documents.documentSaveBlock(name); }
  keepDocumentAside(name: DocumentName): Promise<void> { return this.documents.keepDocumentAside(name); }
  replaceDocument(name: DocumentName): void { this.documents.replaceDocument(name); }
  saveProfile(values: Profile): Promise<boolean> { return this.documents.saveProfile(values); }
  loadSettings(): Promise<void> { return this.documents.loadSettings(); }
  saveSettings(values: Settings): Promise<boolean> { return this.documents.saveSettings(values); }
  openDialog(dialog: 'profile' | 'settings'): void { this.documents.openDialog(dialog); }
  closeDialog(): void { this.documents.closeDialog(); }

  // ---- speech ---------------------------------------------------------------------------------

  speak(message: Message): Promise<void> { return this.speech.speak(message); }
  stopSpeech(): void { this.speech.stopSpeech(); }

  // ---- links, copying, notices ----------------------------------------------------------------

  openLink(url: string): void { this.notices.openLink(url); }
  copy(text: string, what?: string): Promise<void> { return this.notices.copy(text, what); }
  toast(text: string, tone: Toast['tone'], action?: ToastAction): void { this.notices.toast(text, tone, action); }
  dismissToast(id: number): void { this.notices.dismissToast(id); }
  ask(request: ConfirmRequest): void { this.notices.ask(request); }
  answerConfirm(yes: boolean): void { this.notices.answerConfirm(yes); }
  toggleSidebar(open?: boolean): void { this.notices.toggleSidebar(open); }
}

function randomSeed(): number {
  return crypto.getRandomValues(new Uint32Array(1))[0];
}
