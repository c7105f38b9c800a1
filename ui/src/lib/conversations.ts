// The conversations document (conversations.json): our own versioned JSON format. The core stores
// it as opaque text, so everything about its shape lives here.
//
// Format 2 (current):
//   {"format":"vestrion.conversations","version":2,"conversations":[Conversation, ...]}
// Format 1 (the first one we wrote): {"version":1,"chats":[{"id","title","assistant","created",
//   "messages":[{"role","text","time"}]}]} with ISO-8601 times and no message ids.
//
// A document we cannot read, or one written by a newer version of the program, is reported as such
// and never replaced without the user's say: saving it back would lose what we did not understand.
//
// An answer still being written is saved too (the program may be closed or end at any moment), as
// a stopped answer with "interrupted": true. A version that does not know the key reads it as a
// stopped answer and drops the key when it saves; ours shows it as cut off and offers another one.

import { isAssistantId, type AssistantId } from './assistants';

export const FORMAT_NAME = 'vestrion.conversations';
export const FORMAT_VERSION = 2;

export type Role = 'user' | 'assistant';
/** `streaming` exists only in memory while an answer arrives; it is saved as `stopped` + `interrupted`. */
export type MessageStatus = 'done' | 'stopped' | 'error' | 'streaming';

export interface Message {
  id: string;
  role: Role;
  content: string;
  createdAt: number;
  status?: MessageStatus;
  /** The Russian sentence shown for a failed answer. */
  error?: string;
  /** How many earlier messages were left out of the request that produced this answer. */
  omitted?: number;
  /** The answer was still being written when it was last saved: the program ended before it did. */
  interrupted?: boolean;
  /** The assistant that wrote this answer, so that it keeps its picture when the conversation's changes. */
  assistantId?: AssistantId;
}

export interface Conversation {
  id: string;
  title: string;
  /** True once the user renamed it: the title no longer follows the first question. */
  titleEdited?: boolean;
  assistantId: AssistantId;
  createdAt: number;
  updatedAt: number;
  messages: Message[];
}

export type ParsedDocument =
  | { kind: 'empty' }
  | { kind: 'ok'; conversations: Conversation[]; migratedFrom?: number }
  | { kind: 'unreadable'; reason: string }
  | { kind: 'newer'; version: number };

class FormatError extends Error {}

function fail(reason: string): never {
  throw new FormatError(reason);
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function str(value: unknown, what: string): string {
  if (typeof value !== 'string') fail(`${what}: ожидалась строка`);
  return value;
}

function time(value: unknown, what: string): number {
  if (typeof value === 'number' && Number.isFinite(value)) return value;
  if (typeof value === 'string') {
    const ms = Date.parse(value);
    if (!Number.isNaN(ms)) return ms;
  }
  fail(`${what}: ожидалось время`);
}

function role(value: unknown, what: string): Role {
  if (value === 'user' || value === 'assistant') return value;
  fail(`${what}: неизвестная роль`);
}

const SAVED_STATUSES: readonly MessageStatus[] = ['done', 'stopped', 'error'];

function readMessageV2(raw: unknown, what: string): Message {
  if (!isObject(raw)) fail(`${what}: ожидался объект`);
  const message: Message = {
    id: str(raw.id, `${what}.id`),
    role: role(raw.role, `${what}.role`),
    content: str(raw.content, `${what}.content`),
    createdAt: time(raw.createdAt, `${what}.createdAt`),
  };
  if (raw.status !== undefined) {
    if (!SAVED_STATUSES.includes(raw.status as MessageStatus)) fail(`${what}.status: неизвестное значение`);
    message.status = raw.status as MessageStatus;
  }
  if (raw.error !== undefined) message.error = str(raw.error, `${what}.error`);
  if (raw.interrupted === true && message.status === 'stopped') message.interrupted = true;
  if (raw.omitted !== undefined) {
    if (typeof raw.omitted !== 'number' || !Number.isInteger(raw.omitted) || raw.omitted < 0) fail(`${what}.omitted`);
    message.omitted = raw.omitted;
  }
  // Written by newer pages only; an unknown assistant falls back to the conversation's.
  if (isAssistantId(raw.assistantId)) message.assistantId = raw.assistantId;
  return message;
}

function readConversationV2(raw: unknown, what: string): Conversation {
  if (!isObject(raw)) fail(`${what}: ожидался объект`);
  if (!Array.isArray(raw.messages)) fail(`${what}.messages: ожидался список`);
  const assistantId = raw.assistantId ?? '';
  if (!isAssistantId(assistantId)) fail(`${what}.assistantId: неизвестный ассистент`);
  const conversation: Conversation = {
    id: str(raw.id, `${what}.id`),
    title: str(raw.title, `${what}.title`),
    assistantId,
    createdAt: time(raw.createdAt, `${what}.createdAt`),
    updatedAt: time(raw.updatedAt, `${what}.updatedAt`),
    messages: raw.messages.map((m, i) => readMessageV2(m, `${what}.messages[${i}]`)),
  };
  if (raw.titleEdited === true) conversation.titleEdited = true;
  return conversation;
}

function migrateV1(doc: Record<string, unknown>): Conversation[] {
  if (!Array.isArray(doc.chats)) fail('chats: ожидался список');
  return doc.chats.map((raw, i) => {
    const what = `chats[${i}]`;
    if (!isObject(raw)) fail(`${what}: ожидался объект`);
    if (!Array.isArray(raw.messages)) fail(`${what}.messages: ожидался список`);
    const assistant = raw.assistant ?? '';
    if (!isAssistantId(assistant)) fail(`${what}.assistant: неизвестный ассистент`);
    const id = str(raw.id, `${what}.id`);
    const createdAt = time(raw.created, `${what}.created`);
    const messages = raw.messages.map((m, j): Message => {
      const mwhat = `${what}.messages[${j}]`;
      if (!isObject(m)) fail(`${mwhat}: ожидался объект`);
      const r = role(m.role, `${mwhat}.role`);
      const message: Message = {
        id: `${id}-m${j}`,
        role: r,
        content: str(m.text, `${mwhat}.text`),
        createdAt: m.time === undefined ? createdAt : time(m.time, `${mwhat}.time`),
      };
      if (r === 'assistant') message.status = 'done';
      return message;
    });
    const last = messages.length ? messages[messages.length - 1].createdAt : createdAt;
    return {
      id,
      title: str(raw.title, `${what}.title`),
      assistantId: assistant,
      createdAt,
      updatedAt: Math.max(createdAt, last),
      messages,
    };
  });
}

/** Reads the text that `load_conversations` answered. Never throws. */
export function parseConversations(text: string): ParsedDocument {
  // A missing file reads as "", and a first start has nothing to lose.
  if (text.trim() === '') return { kind: 'empty' };
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch (e) {
    return { kind: 'unreadable', reason: 'файл не является корректным JSON' };
  }
  if (!isObject(doc)) return { kind: 'unreadable', reason: 'неожиданное содержимое файла' };
  const version = doc.version;
  if (typeof version !== 'number' || !Number.isInteger(version) || version < 1) {
    return { kind: 'unreadable', reason: 'не указана версия формата' };
  }
  if (version > FORMAT_VERSION) return { kind: 'newer', version };
  try {
    if (version === 1) return { kind: 'ok', conversations: sortNewestFirst(migrateV1(doc)), migratedFrom: 1 };
    if (doc.format !== FORMAT_NAME) fail('неизвестный формат');
    if (!Array.isArray(doc.conversations)) fail('conversations: ожидался список');
    const conversations = doc.conversations.map((c, i) => readConversationV2(c, `conversations[${i}]`));
    return { kind: 'ok', conversations: sortNewestFirst(conversations) };
  } catch (e) {
    if (e instanceof FormatError) return { kind: 'unreadable', reason: e.message };
    throw e;
  }
}

/** The document to save. An answer still arriving is saved as far as it came, marked interrupted. */
export function serializeConversations(conversations: readonly Conversation[]): string {
  const saved = conversations.map((c) => {
    const out: Record<string, unknown> = {
      id: c.id,
      title: c.title,
      assistantId: c.assistantId,
      createdAt: c.createdAt,
      updatedAt: c.updatedAt,
      messages: c.messages.map((m) => {
        const msg: Record<string, unknown> = { id: m.id, role: m.role, content: m.content, createdAt: m.createdAt };
        if (m.status === 'streaming') {
          msg.status = 'stopped';
          msg.interrupted = true;
        } else if (m.status) {
          msg.status = m.status;
          if (m.interrupted) msg.interrupted = true;
        }
        if (m.error !== undefined) msg.error = m.error;
        if (m.omitted) msg.omitted = m.omitted;
        if (m.assistantId !== undefined) msg.assistantId = m.assistantId;
        return msg;
      }),
    };
    if (c.titleEdited) out.titleEdited = true;
    return out;
  });
  return JSON.stringify({ format: FORMAT_NAME, version: FORMAT_VERSION, conversations: saved });
}

/**
 * The conversations after the document changed under the page: each one as the document holds it,
 * unless the page's copy is as new or newer (a rename keeps the time) or is still being answered;
 * those only the page holds (new ones) stay.
 */
export function mergeConversations(mine: readonly Conversation[], stored: readonly Conversation[]): Conversation[] {
  const byId = new Map(stored.map((c) => [c.id, c]));
  for (const c of mine) {
    const other = byId.get(c.id);
    if (!other || c.updatedAt >= other.updatedAt || c.messages.some((m) => m.status === 'streaming')) byId.set(c.id, c);
  }
  return sortNewestFirst([...byId.values()]);
}

/** A document's revision as the core computes it: SHA-256 of its UTF-8 bytes, in lowercase hex. */
export async function revisionOf(text: string): Promise<string | null> {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) return null;
  const digest = new Uint8Array(await subtle.digest('SHA-256', new TextEncoder().encode(text)));
  return [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export function sortNewestFirst(conversations: Conversation[]): Conversation[] {
  return [...conversations].sort((a, b) => b.updatedAt - a.updatedAt || b.createdAt - a.createdAt);
}

const TITLE_LIMIT = 48;

/** A title from the first question: its first line, cut at a word near the limit. */
export function titleFrom(text: string): string {
  const line = text.trim().split(/\r?\n/)[0].replace(/\s+/g, ' ').trim();
  if (line.length <= TITLE_LIMIT) return line || 'Новый разговор';
  const cut = line.slice(0, TITLE_LIMIT);
  const space = cut.lastIndexOf(' ');
  return `${(space > TITLE_LIMIT / 2 ? cut.slice(0, space) : cut).replace(/[\s,.;:!?-]+$/, '')}…`;
}

export function newId(prefix: string): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return `${prefix}-${c.randomUUID()}`;
  return `${prefix}-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}
