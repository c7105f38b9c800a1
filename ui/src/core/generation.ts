// Asking and answering: a question sent, asked again or edited, the answer streamed into its
// message (and saved while it is written), and stopped on request.

import { newId, titleFrom, type Message } from '../lib/conversations';
import { MAX_TOKENS } from '../lib/documents';
import { describeFailure } from '../lib/errors';
import { buildHistory } from '../lib/history';
import { sendBlockReason } from '../lib/model';
import { StreamAssembler, type Schedule } from '../lib/stream';
import { Part, type Shared } from './part';

/** While an answer is written, it is saved at most this long after its text last changed. */
export const STREAM_SAVE_MS = 2000;

export interface GenerationOptions {
  schedule: Schedule;
  seed: () => number;
  streamSaveMs: number;
}

export class Generation extends Part {
  private assembler: StreamAssembler | null = null;
  /** The answer's text as last saved while it streams, and the timer of the next save. */
  private streamSaved = '';
  private streamSaveTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(shared: Shared, private readonly options: GenerationOptions) {
    super(shared);
  }

  listen(): void {
    this.bridge.listen('generation-token', ({ payload }) => {
      if (typeof payload === 'string') this.assembler?.push(payload);
    });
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
      void this.parts.conversations.save();
    }, this.options.streamSaveMs);
  }

  private endStreamSaves(): void {
    if (this.streamSaveTimer !== null) clearTimeout(this.streamSaveTimer);
    this.streamSaveTimer = null;
    this.streamSaved = '';
  }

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
    let conversation = this.parts.conversations.activeConversation;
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
      this.parts.conversations.clearDraft(null);
    }
    const user: Message = { id: newId('m'), role: 'user', content: question, createdAt: now };
    const reply: Message = { id: newId('m'), role: 'assistant', content: '', createdAt: now, status: 'streaming', assistantId: conversation.assistantId };
    this.parts.conversations.patchConversation(conversation.id, {
      messages: [...conversation.messages, user, reply],
      updatedAt: now,
      title: conversation.messages.length === 0 && !conversation.titleEdited ? titleFrom(question) : conversation.title,
    });
    this.parts.conversations.resort();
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
    this.parts.conversations.patchConversation(conversationId, { messages: [...conversation.messages.slice(0, -1), reply], updatedAt: this.now() });
    this.parts.conversations.resort();
    // Without a seed the core picks the likeliest word each time, which would write the same answer again.
    this.generate(conversationId, reply.id, different ? this.options.seed() : undefined);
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
    this.parts.conversations.patchConversation(conversation.id, {
      messages: [...conversation.messages.slice(0, index), edited, reply],
      updatedAt: now,
      title: index === 0 && !conversation.titleEdited ? titleFrom(question) : conversation.title,
    });
    this.set({ editing: null });
    this.parts.conversations.resort();
    this.generate(conversation.id, reply.id);
    return true;
  }



  private generate(conversationId: string, replyId: string, seed?: number): void {
    const conversation = this.state.conversations.find((c) => c.id === conversationId)!;
    const before = conversation.messages.slice(0, conversation.messages.findIndex((m) => m.id === replyId));
    const history = buildHistory(before);
    if (history.omitted > 0) this.parts.conversations.patchMessage(conversationId, replyId, { omitted: history.omitted });

    const assembler = new StreamAssembler((text) => {
      this.parts.conversations.patchMessage(conversationId, replyId, { content: text });
      this.noteStreamed(text);
    }, this.options.schedule);
    this.assembler = assembler;
    this.set({ generation: { conversationId, messageId: replyId, stopping: false } });
    // The question is on disk before the answer begins: a close or a crash keeps it.
    this.endStreamSaves();
    void this.parts.conversations.save();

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
          this.parts.conversations.patchMessage(conversationId, replyId, { content: text, status: stopped ? 'stopped' : 'done' });
        },
        (e) => {
          const partial = assembler.abort();
          this.parts.conversations.patchMessage(conversationId, replyId, {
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
        this.parts.conversations.patchConversation(conversationId, { updatedAt: this.now() });
        void this.parts.conversations.save();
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
      this.parts.notices.toast(describeFailure('остановить ответ', e, 'Попробуйте ещё раз.'), 'error');
    });
  }
}
