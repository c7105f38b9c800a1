// The page's state and everything it does with the core. Components read the store and call the
// methods below; nothing else talks to the bridge. Every call to the core can fail: each failure
// ends as a Russian sentence in the state, never as an exception, and never loses typed text.

import { assistantById, type AssistantId } from '../lib/assistants';
import {
  mergeConversations,
  newId,
  parseConversations,
  revisionOf,
  serializeConversations,
  sortNewestFirst,
  titleFrom,
  type Conversation,
  type Message,
} from '../lib/conversations';
import {
  MAX_TOKENS,
  parseProfile,
  parseSettings,
  serializeProfile,
  serializeSettings,
  type Profile,
  type Settings,
  type StoredDocument,
} from '../lib/documents';
import { ERR_NO_SPEECH_TEXT, describeFailure, errorText } from '../lib/errors';
import { buildHistory } from '../lib/history';
import { routeLink } from '../lib/links';
import {
  INITIAL_TRACK,
  isModelStatus,
  sendBlockReason,
  trackStatus,
  type ModelStatus,
  type ModelTrack,
  type TierState,
} from '../lib/model';
import { StreamAssembler, animationFrame, type Schedule } from '../lib/stream';
import type { VestrionBridge } from './bridge';
import { Store } from './store';

declare const __VESTRION_SITE_HOST__: string;
export const SITE_HOST = typeof __VESTRION_SITE_HOST__ === 'string' ? __VESTRION_SITE_HOST__ : 'quorvex.ru';

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface Toast {
  id: number;
  text: string;
  tone: 'info' | 'error';
  action?: ToastAction;
}

export interface StorageProblem {
  kind: 'unreadable' | 'newer' | 'load-failed';
  detail: string;
  /** The document's text as read, so that the user can keep a copy; null when it could not be read. */
  raw: string | null;
}

/**
 * profile.json or settings.json that the page could not read. Nothing is written over it until the
 * user has kept a copy aside (`keptAt`) or chosen to replace it (`replace`).
 */
export interface DocumentProblem {
  kind: 'unreadable' | 'load-failed';
  detail: string;
  keptAt: string | null;
  replace: boolean;
}

export type DocumentName = 'profile' | 'settings';

export interface ConfirmRequest {
  title: string;
  text: string;
  confirm: string;
  danger?: boolean;
  run: () => void;
}

export type ModelAction = 'retry' | 'update' | 'redownload' | 'reload';

export interface UiState {
  model: ModelTrack;
  tierState: TierState | null;
  modelUpdate: string | null;
  updateDismissed: boolean;
  /** A model action in flight, so its buttons wait. */
  modelBusy: ModelAction | null;
  modelNotice: string | null;
  modelError: string | null;

  conversations: Conversation[];
  /** null: the new, not yet started conversation. */
  activeId: string | null;
  newAssistant: AssistantId;
  storage: { phase: 'loading' | 'ready' | 'blocked'; problem: StorageProblem | null; dismissed: boolean };
  saveError: string | null;

  generation: { conversationId: string; messageId: string; stopping: boolean } | null;
  editing: { conversationId: string; messageId: string } | null;
  speech: { messageId: string | null; phase: 'idle' | 'preparing' | 'playing' };

  profile: StoredDocument<Profile> | null;
  profileError: string | null;
  settings: StoredDocument<Settings> | null;
  settingsError: string | null;
  documentProblems: Record<DocumentName, DocumentProblem | null>;

  dialog: 'profile' | 'settings' | null;
  confirm: ConfirmRequest | null;
  toasts: Toast[];
  sidebarOpen: boolean;
}

export const initialState: UiState = {
  model: INITIAL_TRACK,
  tierState: null,
  modelUpdate: null,
  updateDismissed: false,
  modelBusy: null,
  modelNotice: null,
  modelError: null,
  conversations: [],
  activeId: null,
  newAssistant: '',
  storage: { phase: 'loading', problem: null, dismissed: false },
  saveError: null,
  generation: null,
  editing: null,
  speech: { messageId: null, phase: 'idle' },
  profile: null,
  profileError: null,
  settings: null,
  settingsError: null,
  documentProblems: { profile: null, settings: null },
  dialog: null,
  confirm: null,
  toasts: [],
  sidebarOpen: false,
};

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

const TOAST_MS = { info: 5000, error: 12000 };

/** While an answer is written, it is saved at most this long after its text last changed. */
export const STREAM_SAVE_MS = 2000;

/** The core's refusal of a save whose revision is no longer the file's. */
const STALE_REVISION = 'stale revision';

export class Controller {
  readonly store = new Store<UiState>(initialState);
  private assembler: StreamAssembler | null = null;
  private audio: HTMLAudioElement | null = null;
  private speechToken = 0;
  private toastId = 0;
  private sawStatusEvent = false;
  private saving: Promise<void> | null = null;
  private saveAgain = false;
  /** The revision of conversations.json as this page last read or wrote it; null: unknown. */
  private revision: string | null = null;
  /** The answer's text as last saved while it streams, and the timer of the next save. */
  private streamSaved = '';
  private streamSaveTimer: ReturnType<typeof setTimeout> | null = null;
  private drafts = new Map<string, string>();
  private readonly schedule: Schedule;
  private readonly now: () => number;
  private readonly seed: () => number;
  private readonly createAudio: (url: string) => HTMLAudioElement;
  private readonly copyImpl: (text: string) => Promise<void>;
  private readonly streamSaveMs: number;

  constructor(private readonly bridge: VestrionBridge, options: ControllerOptions = {}) {
    this.schedule = options.schedule ?? animationFrame;
    this.now = options.now ?? Date.now;
    this.seed = options.seed ?? randomSeed;
    this.createAudio = options.createAudio ?? ((url) => new Audio(url));
    this.copyImpl = options.copy ?? copyToClipboard;
    this.streamSaveMs = options.streamSaveMs ?? STREAM_SAVE_MS;
  }

  get state(): UiState {
    return this.store.get();
  }

  private set(change: Partial<UiState> | ((s: UiState) => Partial<UiState>)): void {
    this.store.update(change);
  }

  // ---- start ----------------------------------------------------------------------------------

  start(): void {
    // Listen first: a status sent while the first answers are on their way must not be missed.
    this.bridge.listen('model-status', ({ payload }) => {
      if (!isModelStatus(payload)) return;
      this.sawStatusEvent = true;
      this.applyStatus(payload);
    });
    this.bridge.listen('model-update-available', ({ payload }) => {
      if (typeof payload === 'string' && payload) this.set({ modelUpdate: payload, updateDismissed: false });
    });
    this.bridge.listen('generation-token', ({ payload }) => {
      if (typeof payload === 'string') this.assembler?.push(payload);
    });

    this.bridge.invoke('get_model_status').then(
      (status) => {
        if (!this.sawStatusEvent && isModelStatus(status)) this.applyStatus(status);
      },
      (e) => this.set({ modelError: describeFailure('узнать состояние модели', e) }),
    );
    this.bridge.invoke('get_model_update').then(
      (text) => {
        if (typeof text === 'string' && text) this.set({ modelUpdate: text });
      },
      () => {},
    );
    void this.refreshTierState();
    void this.loadConversations();
    void this.loadProfile();
    void this.loadSettings();
    this.bridge.invoke('preload_tts').catch((e) => {
      this.toast(describeFailure('подготовить голос для озвучки', e, 'Кнопка «Слушать» попробует ещё раз.'), 'info');
    });
  }

  private applyStatus(status: ModelStatus): void {
    this.set((s) => {
      const model = trackStatus(s.model, status, this.now());
      const patch: Partial<UiState> = { model };
      if (status.state === 'ready') {
        patch.modelNotice = null;
        patch.modelError = null;
      }
      return patch;
    });
    if (status.state === 'ready' || status.state === 'failed') void this.refreshTierState();
  }

  async refreshTierState(): Promise<TierState | null> {
    try {
      const tier = (await this.bridge.invoke('get_model_tier_state')) as TierState;
      if (tier && typeof tier === 'object' && (tier.current === 'small' || tier.current === 'medium')) {
        this.set({ tierState: tier });
        return tier;
      }
    } catch {
      // The settings dialog says so when it has no figures to show.
    }
    return null;
  }

  // ---- conversations: loading and saving ------------------------------------------------------

  async loadConversations(): Promise<void> {
    this.set({ storage: { phase: 'loading', problem: null, dismissed: false } });
    const read = await this.readConversations();
    if (!read) return;
    const { text, parsed } = read;
    switch (parsed.kind) {
      case 'empty':
        this.set({ storage: { phase: 'ready', problem: null, dismissed: false } });
        return;
      case 'ok': {
        // Conversations started while the file was being read stay beside the saved ones.
        this.set((s) => ({
          conversations: mergeConversations(s.conversations, parsed.conversations),
          storage: { phase: 'ready', problem: null, dismissed: false },
        }));
        // A document of an older format is written back in the current one only when something
        // changes, like any other save.
        return;
      }
      case 'unreadable':
        this.set({ storage: { phase: 'blocked', problem: { kind: 'unreadable', detail: parsed.reason, raw: text }, dismissed: false } });
        return;
      case 'newer':
        this.set({
          storage: {
            phase: 'blocked',
            problem: { kind: 'newer', detail: `формат версии ${parsed.version}`, raw: text },
            dismissed: false,
          },
        });
    }
  }

  /** Reads the document and notes its revision; null (with the problem shown) when it cannot be read. */
  private async readConversations(): Promise<{ text: string; parsed: ReturnType<typeof parseConversations> } | null> {
    let text: string;
    try {
      const answer = await this.bridge.invoke('load_conversations');
      text = typeof answer === 'string' ? answer : '';
    } catch (e) {
      this.revision = null;
      this.set({
        storage: { phase: 'blocked', problem: { kind: 'load-failed', detail: errorText(e), raw: null }, dismissed: false },
      });
      return null;
    }
    this.revision = await revisionOf(text);
    return { text, parsed: parseConversations(text) };
  }

  /**
   * The file changed since this page read it (a page before a reload saved last, or another
   * writer): what it holds now is read and merged with what the page shows before saving again.
   * False when it can no longer be read as ours, which then shows as a storage problem.
   */
  private async reloadAfterStaleSave(): Promise<boolean> {
    const read = await this.readConversations();
    if (!read) return false;
    const { text, parsed } = read;
    if (parsed.kind === 'ok') {
      this.set((s) => ({ conversations: mergeConversations(s.conversations, parsed.conversations) }));
      return true;
    }
    if (parsed.kind === 'empty') return true;
    this.set({
      storage: {
        phase: 'blocked',
        problem: parsed.kind === 'newer'
          ? { kind: 'newer', detail: `формат версии ${parsed.version}`, raw: text }
          : { kind: 'unreadable', detail: parsed.reason, raw: text },
        dismissed: false,
      },
    });
    return false;
  }

  /** The user chose to replace a document the page could not read with the conversations shown. */
  replaceUnreadableDocument(): void {
    this.set({ storage: { phase: 'ready', problem: null, dismissed: false } });
    void this.save();
  }

  dismissStorageProblem(): void {
    this.set((s) => ({ storage: { ...s.storage, dismissed: true } }));
  }

  /**
   * Saves all conversations; one save at a time, the latest state last. Each save names the
   * revision this page read or wrote last, so that it never writes over a newer file: refused, the
   * page reads the file again, merges and saves once more.
   */
  save(): Promise<void> {
    if (this.state.storage.phase !== 'ready') return Promise.resolve();
    if (this.saving) {
      this.saveAgain = true;
      return this.saving;
    }
    const run = async () => {
      let staleRetries = 2;
      do {
        this.saveAgain = false;
        const data = serializeConversations(this.state.conversations.filter((c) => c.messages.length > 0));
        const next = await revisionOf(data);
        const args: Record<string, unknown> = { data };
        if (this.revision !== null) args.revision = this.revision;
        try {
          await this.bridge.invoke('save_conversations', args);
          this.revision = next;
          if (this.state.saveError) this.set({ saveError: null });
        } catch (e) {
          if (errorText(e).startsWith(STALE_REVISION) && staleRetries-- > 0) {
            if (!(await this.reloadAfterStaleSave())) return;
            this.saveAgain = true;
            continue;
          }
          this.set({ saveError: describeFailure('сохранить разговоры', e) });
          return;
        }
      } while (this.saveAgain && this.state.storage.phase === 'ready');
    };
    this.saving = run().finally(() => {
      this.saving = null;
    });
    return this.saving;
  }

  /** While an answer streams: saves once its text has changed, at most streamSaveMs after. */
  private noteStreamed(text: string): void {
    if (this.streamSaveTimer !== null || text === this.streamSaved) return;
    this.streamSaveTimer = setTimeout(() => {
      this.streamSaveTimer = null;
      const generation = this.state.generation;
      if (!generation) return;
      const reply = this.state.conversations
        .find((c) => c.id === generation.conversationId)
        ?.messages.find((m) => m.id === generation.messageId);
      if (!reply) return;
      this.streamSaved = reply.content;
      void this.save();
    }, this.streamSaveMs);
  }

  private endStreamSaves(): void {
    if (this.streamSaveTimer !== null) clearTimeout(this.streamSaveTimer);
    this.streamSaveTimer = null;
    this.streamSaved = '';
  }

  // ---- conversations: navigation and edits ----------------------------------------------------

  get activeConversation(): Conversation | null {
    const s = this.state;
    return s.conversations.find((c) => c.id === s.activeId) ?? null;
  }

  select(id: string | null): void {
    this.set({ activeId: id, editing: null, sidebarOpen: false });
  }

  newConversation(): void {
    this.set({ activeId: null, editing: null, sidebarOpen: false, newAssistant: '' });
  }

  setAssistant(assistantId: AssistantId): void {
    const conversation = this.activeConversation;
    if (!conversation) {
      this.set({ newAssistant: assistantId });
      return;
    }
    if (conversation.assistantId === assistantId) return;
    // Answers saved before each answer named its assistant were written by the one chosen until now.
    const messages = conversation.messages.map((m) =>
      m.role === 'assistant' && m.assistantId === undefined ? { ...m, assistantId: conversation.assistantId } : m,
    );
    this.patchConversation(conversation.id, { assistantId, messages, updatedAt: this.now() });
    void this.save();
  }

  rename(id: string, title: string): void {
    const clean = title.replace(/\s+/g, ' ').trim();
    const conversation = this.state.conversations.find((c) => c.id === id);
    if (!conversation || !clean || clean === conversation.title) return;
    this.patchConversation(id, { title: clean.slice(0, 120), titleEdited: true });
    void this.save();
  }

  remove(id: string): void {
    const s = this.state;
    const index = s.conversations.findIndex((c) => c.id === id);
    if (index < 0) return;
    const removed = s.conversations[index];
    if (s.generation?.conversationId === id) this.stop();
    if (s.speech.messageId && removed.messages.some((m) => m.id === s.speech.messageId)) this.stopSpeech();
    this.set((st) => ({
      conversations: st.conversations.filter((c) => c.id !== id),
      activeId: st.activeId === id ? null : st.activeId,
      editing: st.editing?.conversationId === id ? null : st.editing,
    }));
    void this.save();
    this.toast(`Разговор «${removed.title}» удалён.`, 'info', {
      label: 'Вернуть',
      run: () => {
        if (this.state.conversations.some((c) => c.id === id)) return;
        const restored = removed.messages.some((m) => m.status === 'streaming')
          ? { ...removed, messages: removed.messages.map((m) => (m.status === 'streaming' ? { ...m, status: 'stopped' as const } : m)) }
          : removed;
        this.set((st) => ({ conversations: sortNewestFirst([...st.conversations, restored]) }));
        void this.save();
      },
    });
  }

  getDraft(conversationId: string | null): string {
    return this.drafts.get(conversationId ?? '') ?? '';
  }

  setDraft(conversationId: string | null, text: string): void {
    this.drafts.set(conversationId ?? '', text);
  }

  private patchConversation(id: string, patch: Partial<Conversation>): void {
    this.set((s) => ({ conversations: s.conversations.map((c) => (c.id === id ? { ...c, ...patch } : c)) }));
  }

  private patchMessage(conversationId: string, messageId: string, patch: Partial<Message>): void {
    this.set((s) => ({
      conversations: s.conversations.map((c) =>
        c.id !== conversationId
          ? c
          : { ...c, messages: c.messages.map((m) => (m.id === messageId ? { ...m, ...patch } : m)) },
      ),
    }));
  }

  // ---- asking ---------------------------------------------------------------------------------

  /** Why a question cannot be sent now, or null. */
  sendBlockReason(): string | null {
    const s = this.state;
    if (s.generation) return 'Дождитесь окончания ответа или остановите его.';
    if (s.storage.phase === 'loading') return 'Сохранённые разговоры ещё читаются с диска…';
    return sendBlockReason(s.model.status);
  }

  /** Sends a question; answers false (and keeps nothing) when it cannot be sent now. */
  send(text: string): boolean {
    const question = text.trim();
    if (!question || this.sendBlockReason() !== null) return false;
    const now = this.now();
    let conversation = this.activeConversation;
    if (!conversation) {
      conversation = {
        id: newId('c'),
        title: titleFrom(question),
        assistantId: this.state.newAssistant,
        createdAt: now,
        updatedAt: now,
        messages: [],
      };
      const created = conversation;
      this.set((s) => ({ conversations: [created, ...s.conversations], activeId: created.id }));
      this.drafts.delete('');
    }
    const user: Message = { id: newId('m'), role: 'user', content: question, createdAt: now };
    const reply: Message = { id: newId('m'), role: 'assistant', content: '', createdAt: now, status: 'streaming', assistantId: conversation.assistantId };
    this.patchConversation(conversation.id, {
      messages: [...conversation.messages, user, reply],
      updatedAt: now,
      title: conversation.messages.length === 0 && !conversation.titleEdited ? titleFrom(question) : conversation.title,
    });
    this.resort();
    this.generate(conversation.id, reply.id);
    return true;
  }

  /**
   * Asks again for the last answer of a conversation: a different one (with a fresh seed) when
   * `different`, else the same request again (after a failure).
   */
  regenerate(conversationId: string, different = true): void {
    if (this.sendBlockReason() !== null) return;
    const conversation = this.state.conversations.find((c) => c.id === conversationId);
    const last = conversation?.messages[conversation.messages.length - 1];
    if (!conversation || !last || last.role !== 'assistant') return;
    const reply: Message = {
      id: newId('m'), role: 'assistant', content: '', createdAt: this.now(), status: 'streaming', assistantId: conversation.assistantId,
    };
    this.patchConversation(conversationId, { messages: [...conversation.messages.slice(0, -1), reply], updatedAt: this.now() });
    this.resort();
    // Without a seed the core picks the likeliest word each time, which would write the same answer again.
    this.generate(conversationId, reply.id, different ? this.seed() : undefined);
  }

  startEdit(conversationId: string, messageId: string): void {
    this.set({ editing: { conversationId, messageId } });
  }

  cancelEdit(): void {
    this.set({ editing: null });
  }

  /** Replaces the last question and asks again; what came after it is dropped. */
  resendEdited(text: string): boolean {
    const editing = this.state.editing;
    const question = text.trim();
    if (!editing || !question || this.sendBlockReason() !== null) return false;
    const conversation = this.state.conversations.find((c) => c.id === editing.conversationId);
    if (!conversation) return false;
    const index = conversation.messages.findIndex((m) => m.id === editing.messageId);
    if (index < 0) return false;
    const now = this.now();
    const edited: Message = { ...conversation.messages[index], content: question, createdAt: now };
    const reply: Message = { id: newId('m'), role: 'assistant', content: '', createdAt: now, status: 'streaming', assistantId: conversation.assistantId };
    this.patchConversation(conversation.id, {
      messages: [...conversation.messages.slice(0, index), edited, reply],
      updatedAt: now,
      title: index === 0 && !conversation.titleEdited ? titleFrom(question) : conversation.title,
    });
    this.set({ editing: null });
    this.resort();
    this.generate(conversation.id, reply.id);
    return true;
  }

  /** The conversation just asked in moves to the top of the list. */
  private resort(): void {
    this.set((s) => ({ conversations: sortNewestFirst(s.conversations) }));
  }

  private generate(conversationId: string, replyId: string, seed?: number): void {
    const conversation = this.state.conversations.find((c) => c.id === conversationId)!;
    const before = conversation.messages.slice(0, conversation.messages.findIndex((m) => m.id === replyId));
    const history = buildHistory(before);
    if (history.omitted > 0) this.patchMessage(conversationId, replyId, { omitted: history.omitted });

    const assembler = new StreamAssembler((text) => {
      this.patchMessage(conversationId, replyId, { content: text });
      this.noteStreamed(text);
    }, this.schedule);
    this.assembler = assembler;
    this.set({ generation: { conversationId, messageId: replyId, stopping: false } });
    // The question is on disk before the answer begins: a close or a crash keeps it.
    this.endStreamSaves();
    void this.save();

    const settings = this.state.settings?.values;
    const args: Record<string, unknown> = {
      messages: history.messages,
      maxTokens: MAX_TOKENS[settings?.answerLength ?? 'normal'],
    };
    if (conversation.assistantId) args.assistantId = conversation.assistantId;
    if (seed !== undefined) args.seed = seed;

    this.bridge
      .invoke('generate', args)
      .then(
        (result) => {
          const stopped = this.state.generation?.stopping ?? false;
          const text = assembler.finish(typeof result === 'string' ? result : '');
          this.patchMessage(conversationId, replyId, { content: text, status: stopped ? 'stopped' : 'done' });
        },
        (e) => {
          const partial = assembler.abort();
          this.patchMessage(conversationId, replyId, {
            content: partial,
            status: 'error',
            error: describeFailure('получить ответ', e),
          });
        },
      )
      .finally(() => {
        if (this.assembler === assembler) this.assembler = null;
        this.endStreamSaves();
        this.set({ generation: null });
        this.patchConversation(conversationId, { updatedAt: this.now() });
        void this.save();
      });
  }

  /** Stops the answer being written; its call then answers with the text so far. */
  stop(): void {
    const generation = this.state.generation;
    if (!generation || generation.stopping) return;
    this.set({ generation: { ...generation, stopping: true } });
    this.bridge.invoke('cancel_generation').catch((e) => {
      const current = this.state.generation;
      if (current) this.set({ generation: { ...current, stopping: false } });
      this.toast(describeFailure('остановить ответ', e, 'Попробуйте ещё раз.'), 'error');
    });
  }

  // ---- model ----------------------------------------------------------------------------------

  private async modelAction(action: ModelAction, steps: () => Promise<void>): Promise<void> {
    if (this.state.modelBusy) return;
    this.set({ modelBusy: action, modelError: null });
    try {
      await steps();
    } finally {
      this.set({ modelBusy: null });
    }
  }

  retryModel(): Promise<void> {
    return this.modelAction('retry', async () => {
      try {
        await this.bridge.invoke('retry_model_load');
      } catch (e) {
        this.set({ modelError: describeFailure('начать новую попытку', e, 'Попробуйте ещё раз.') });
      }
    });
  }

  /** Downloads the model anew beside the working one, which answers meanwhile; the new file takes
   *  its place once it is whole and verified, and is then loaded. */
  private replaceModel(action: 'update' | 'redownload'): Promise<void> {
    return this.modelAction(action, async () => {
      this.set({
        modelNotice: action === 'update'
          ? 'Скачивается новая версия модели. Пока она скачивается, можно задавать вопросы.'
          : 'Модель скачивается заново.',
      });
      try {
        await this.bridge.invoke('update_model');
      } catch (e) {
        this.set({ modelError: describeFailure(action === 'update' ? 'обновить модель' : 'удалить файлы модели', e, 'Попробуйте ещё раз.') });
        return;
      }
      this.set({
        modelUpdate: null,
        modelNotice: action === 'update' ? 'Новая версия модели скачана и загружается.' : 'Модель скачана заново и загружается.',
      });
      // update_model starts the load of the new file itself; asking again is harmless.
      try {
        await this.bridge.invoke('retry_model_load');
      } catch (e) {
        this.set({ modelError: describeFailure('начать скачивание модели', e, 'Нажмите «Повторить».') });
      }
    });
  }

  /** Why the model may not be replaced, reloaded or switched now, or null. */
  modelChangeBlockReason(): string | null {
    const s = this.state;
    if (s.model.status?.state === 'downloading') return 'Дождитесь, пока модель скачается.';
    if (s.generation) return 'Дождитесь окончания ответа или остановите его.';
    if (s.modelBusy) return 'Подождите, предыдущее действие с моделью ещё выполняется.';
    return null;
  }

  confirmUpdate(): void {
    if (this.modelChangeBlockReason()) return;
    this.set({
      confirm: {
        title: 'Обновить модель?',
        text: 'Новая версия скачается рядом с текущей и заменит её, когда будет скачана целиком и проверена. Пока она скачивается, текущая модель отвечает на вопросы.',
        confirm: 'Обновить',
        run: () => void this.replaceModel('update'),
      },
    });
  }

  confirmRedownload(): void {
    if (this.modelChangeBlockReason()) return;
    this.set({
      confirm: {
        title: 'Скачать модель заново?',
        text: 'Файл модели, который не загружается, будет удалён и скачан ещё раз.',
        confirm: 'Скачать заново',
        run: () => void this.replaceModel('redownload'),
      },
    });
  }

  dismissUpdate(): void {
    this.set({ updateDismissed: true });
  }

  // ---- profile and settings -------------------------------------------------------------------

  async loadProfile(): Promise<void> {
    try {
      const text = await this.bridge.invoke('load_profile');
      const profile = parseProfile(typeof text === 'string' ? text : '');
      this.set({ profile, profileError: null });
      this.setDocumentProblem('profile', profile.unreadable ? unreadableObject() : null);
    } catch (e) {
      this.set({ profile: null, profileError: null });
      this.setDocumentProblem('profile', { kind: 'load-failed', detail: errorText(e), keptAt: null, replace: false });
    }
  }

  private setDocumentProblem(name: DocumentName, problem: DocumentProblem | null): void {
    this.set((s) => ({ documentProblems: { ...s.documentProblems, [name]: problem } }));
  }

  /** Why the document may not be saved now, or null. */
  documentSaveBlock(name: DocumentName): string | null {
    const problem = this.state.documentProblems[name];
    if (problem && !problem.keptAt && !problem.replace) {
      return 'Сначала решите, что делать с прежним файлом: сохраните его копию или замените его.';
    }
    if (!problem && !(name === 'profile' ? this.state.profile : this.state.settings)) {
      return name === 'profile' ? 'Профиль ещё загружается.' : 'Настройки ещё загружаются.';
    }
    return null;
  }

  /** Copies the unreadable file next to itself, so that replacing it loses nothing. */
  async keepDocumentAside(name: DocumentName): Promise<void> {
    try {
      const path = await this.bridge.invoke('keep_document_copy', { document: name });
      const problem = this.state.documentProblems[name];
      if (problem) this.setDocumentProblem(name, { ...problem, keptAt: typeof path === 'string' ? path : '' });
    } catch (e) {
      this.toast(`${describeFailure('сохранить копию файла', e)}`, 'error');
    }
  }

  /** The user chose to replace the unreadable file without a copy. */
  replaceDocument(name: DocumentName): void {
    const problem = this.state.documentProblems[name];
    if (problem) this.setDocumentProblem(name, { ...problem, replace: true });
  }

  async saveProfile(values: Profile): Promise<boolean> {
    const blocked = this.documentSaveBlock('profile');
    if (blocked) {
      this.set({ profileError: blocked });
      return false;
    }
    const doc = this.state.profile ?? parseProfile('');
    const data = serializeProfile(doc, values);
    try {
      await this.bridge.invoke('save_profile', { data });
    } catch (e) {
      this.set({ profileError: describeFailure('сохранить профиль', e, 'Введённое осталось в форме — попробуйте ещё раз.') });
      return false;
    }
    this.set({ profile: parseProfile(data), profileError: null });
    this.setDocumentProblem('profile', null);
    this.toast('Профиль сохранён.', 'info');
    return true;
  }

  async loadSettings(): Promise<void> {
    try {
      const text = await this.bridge.invoke('load_settings');
      const settings = parseSettings(typeof text === 'string' ? text : '');
      this.set({ settings, settingsError: null });
      this.setDocumentProblem('settings', settings.unreadable ? unreadableObject() : null);
    } catch (e) {
      this.set({ settings: null, settingsError: null });
      this.setDocumentProblem('settings', { kind: 'load-failed', detail: errorText(e), keptAt: null, replace: false });
    }
  }

  /** Saves the settings; a change of the model's tier then reloads the model when the tier in force changed. */
  async saveSettings(values: Settings): Promise<boolean> {
    const blocked = this.documentSaveBlock('settings');
    if (blocked) {
      this.set({ settingsError: blocked });
      return false;
    }
    const doc = this.state.settings ?? parseSettings('');
    const tierChanged = doc.values.modelTier !== values.modelTier;
    if (tierChanged && this.modelChangeBlockReason()) {
      this.set({ settingsError: `Модель сейчас менять нельзя. ${this.modelChangeBlockReason()}` });
      return false;
    }
    const before = this.state.tierState?.current ?? null;
    const data = serializeSettings(doc, values);
    try {
      await this.bridge.invoke('save_settings', { data });
    } catch (e) {
      this.set({ settingsError: describeFailure('сохранить настройки', e, 'Попробуйте ещё раз.') });
      return false;
    }
    this.set({ settings: parseSettings(data), settingsError: null });
    this.setDocumentProblem('settings', null);
    if (!tierChanged) {
      this.toast('Настройки сохранены.', 'info');
      return true;
    }
    const after = await this.refreshTierState();
    if (after && before && after.current === before) {
      this.toast('Настройки сохранены. Модель остаётся прежней.', 'info');
      return true;
    }
    await this.modelAction('reload', async () => {
      try {
        await this.bridge.invoke('reload_model');
        const missing = after && !(after.current === 'medium' ? after.mediumDownloaded : after.smallDownloaded);
        this.set({
          modelNotice: missing
            ? 'Настройки сохранены. Выбранная модель скачивается — это может занять время.'
            : 'Настройки сохранены. Модель перезагружается.',
        });
      } catch (e) {
        this.set({ modelError: describeFailure('перезагрузить модель', e, 'Настройки сохранены; перезапустите программу, чтобы они вступили в силу.') });
      }
    });
    return true;
  }

  openDialog(dialog: 'profile' | 'settings'): void {
    this.set({ dialog, sidebarOpen: false, profileError: null, settingsError: this.state.settings ? null : this.state.settingsError });
    if (dialog === 'settings') void this.refreshTierState();
    // A file that could not be read stays as the panel shows it until the user reads it again.
    if (dialog === 'profile' && !this.state.profile && !this.state.documentProblems.profile) void this.loadProfile();
    if (dialog === 'settings' && !this.state.settings && !this.state.documentProblems.settings) void this.loadSettings();
  }

  closeDialog(): void {
    this.set({ dialog: null });
  }

  // ---- speech ---------------------------------------------------------------------------------

  async speak(message: Message): Promise<void> {
    const current = this.state.speech;
    if (current.messageId === message.id && current.phase !== 'idle') {
      this.stopSpeech();
      return;
    }
    this.stopSpeech();
    const token = ++this.speechToken;
    this.set({ speech: { messageId: message.id, phase: 'preparing' } });
    let url: unknown;
    try {
      url = await this.bridge.invoke('synthesize_speech', { text: message.content });
    } catch (e) {
      if (token !== this.speechToken) return;
      this.set({ speech: { messageId: null, phase: 'idle' } });
      // Nothing changes for an answer with nothing to speak, so there is nothing to try again.
      const nothing = errorText(e) === ERR_NO_SPEECH_TEXT;
      this.toast(describeFailure('озвучить ответ', e, nothing ? '' : 'Попробуйте ещё раз.'), 'error');
      return;
    }
    if (token !== this.speechToken) return;
    if (typeof url !== 'string' || !url.startsWith('data:audio/')) {
      this.set({ speech: { messageId: null, phase: 'idle' } });
      this.toast('Не удалось озвучить ответ: программа вернула звук в неожиданном виде.', 'error');
      return;
    }
    const audio = this.createAudio(url);
    this.audio = audio;
    const finished = () => {
      if (this.audio !== audio) return;
      this.audio = null;
      this.set({ speech: { messageId: null, phase: 'idle' } });
    };
    audio.addEventListener('ended', finished);
    audio.addEventListener('error', () => {
      if (this.audio !== audio) return;
      finished();
      this.toast('Не удалось воспроизвести звук. Проверьте, что звук в системе включён, и попробуйте ещё раз.', 'error');
    });
    try {
      await audio.play();
      if (this.audio === audio) this.set({ speech: { messageId: message.id, phase: 'playing' } });
    } catch (e) {
      if (this.audio !== audio) return;
      finished();
      this.toast(describeFailure('воспроизвести звук', e, 'Проверьте, что звук в системе включён, и попробуйте ещё раз.'), 'error');
    }
  }

  stopSpeech(): void {
    this.speechToken++;
    const audio = this.audio;
    this.audio = null;
    if (audio) {
      audio.pause();
      audio.removeAttribute('src');
    }
    if (this.state.speech.phase !== 'idle') this.set({ speech: { messageId: null, phase: 'idle' } });
  }

  // ---- links, copying, notices ----------------------------------------------------------------

  openLink(url: string): void {
    const route = routeLink(url, SITE_HOST);
    if (!route.command) {
      this.toast('Эту ссылку открыть нельзя: программа открывает только адреса http, https и mailto.', 'error');
      return;
    }
    this.bridge.invoke(route.command, { url: route.url }).catch((e) => {
      this.toast(describeFailure('открыть ссылку', e), 'error', { label: 'Скопировать ссылку', run: () => void this.copy(url) });
    });
  }

  async copy(text: string, what = 'Текст скопирован.'): Promise<void> {
    try {
      await this.copyImpl(text);
      this.toast(what, 'info');
    } catch (e) {
      this.toast('Не удалось скопировать в буфер обмена. Выделите текст и нажмите Ctrl+C.', 'error');
    }
  }

  toast(text: string, tone: Toast['tone'], action?: ToastAction): void {
    const id = ++this.toastId;
    this.set((s) => ({ toasts: [...s.toasts.slice(-3), { id, text, tone, action }] }));
    setTimeout(() => this.dismissToast(id), action ? TOAST_MS.error : TOAST_MS[tone]);
  }

  dismissToast(id: number): void {
    if (this.state.toasts.some((t) => t.id === id)) this.set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
  }

  ask(request: ConfirmRequest): void {
    this.set({ confirm: request });
  }

  answerConfirm(yes: boolean): void {
    const request = this.state.confirm;
    this.set({ confirm: null });
    if (yes && request) request.run();
  }

  toggleSidebar(open?: boolean): void {
    this.set((s) => ({ sidebarOpen: open ?? !s.sidebarOpen }));
  }

  assistantOf(conversation: Conversation | null) {
    return assistantById(conversation ? conversation.assistantId : this.state.newAssistant);
  }
}

function unreadableObject(): DocumentProblem {
  return { kind: 'unreadable', detail: 'в файле не объект JSON', keptAt: null, replace: false };
}

function randomSeed(): number {
  return crypto.getRandomValues(new Uint32Array(1))[0];
}

async function copyToClipboard(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // Falls back below: some engines refuse the asynchronous clipboard without permission.
    }
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.className = 'clipboard-helper';
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  if (!ok) throw new Error('copy refused');
}
