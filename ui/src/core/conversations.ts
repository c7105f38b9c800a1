// The conversations: read from the core at start, saved whole (one save at a time, never over a
// newer file), and what the user does with them (choose, rename, remove, the assistant, drafts).

import { assistantById, type AssistantId } from '../lib/assistants';
import {
  mergeConversations,
  parseConversations,
  revisionOf,
  serializeConversations,
  sortNewestFirst,
  type Conversation,
  type Message,
} from '../lib/conversations';
import { describeFailure, errorText } from '../lib/errors';
import { Part } from './part';

/** The core's refusal of a save whose revision is no longer the file's. */
const STALE_REVISION = 'stale revision';

export class Conversations extends Part {
  private saving: Promise<void> | null = null;
  private saveAgain = false;
  /** The revision of conversations.json as this page last read or wrote it; null: unknown. */
  private revision: string | null = null;
  private drafts = new Map<string, string>();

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
    if (s.generation?.conversationId === id) this.parts.generation.stop();
    if (s.speech.messageId && removed.messages.some((m) => m.id === s.speech.messageId)) this.parts.speech.stopSpeech();
    this.set((st) => ({
      conversations: st.conversations.filter((c) => c.id !== id),
      activeId: st.activeId === id ? null : st.activeId,
      editing: st.editing?.conversationId === id ? null : st.editing,
    }));
    void this.save();
    this.parts.notices.toast(`Разговор «${removed.title}» удалён.`, 'info', {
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

  clearDraft(conversationId: string | null): void {
    this.drafts.delete(conversationId ?? '');
  }

  patchConversation(id: string, patch: Partial<Conversation>): void {
    this.set((s) => ({ conversations: s.conversations.map((c) => (c.id === id ? { ...c, ...patch } : c)) }));
  }

  patchMessage(conversationId: string, messageId: string, patch: Partial<Message>): void {
    this.set((s) => ({
      conversations: s.conversations.map((c) =>
        c.id !== conversationId
          ? c
          : { ...c, messages: c.messages.map((m) => (m.id === messageId ? { ...m, ...patch } : m)) },
      ),
    }));
  }

  /** The conversation just asked in moves to the top of the list. */
  resort(): void {
    this.set((s) => ({ conversations: sortNewestFirst(s.conversations) }));
  }

  assistantOf(conversation: Conversation | null) {
    return assistantById(conversation ? conversation.assistantId : this.state.newAssistant);
  }
}
