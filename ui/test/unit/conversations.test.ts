import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import {
  FORMAT_NAME,
  FORMAT_VERSION,
  mergeConversations,
  parseConversations,
  revisionOf,
  serializeConversations,
  titleFrom,
  type Conversation,
} from '../../src/lib/conversations';

const conversation = (over: Partial<Conversation> = {}): Conversation => ({
  id: 'c1',
  title: 'Бюджет на март',
  assistantId: 'budget',
  createdAt: 1000,
  updatedAt: 2000,
  messages: [
    { id: 'm1', role: 'user', content: 'Как составить бюджет?', createdAt: 1000 },
    { id: 'm2', role: 'assistant', content: '**Начните** с доходов.', createdAt: 1001, status: 'done', omitted: 2 },
  ],
  ...over,
});

describe('conversations document', () => {
  it('reads what it wrote, field for field', () => {
    const list = [conversation(), conversation({ id: 'c2', title: 'Вклад', assistantId: '', updatedAt: 3000, titleEdited: true })];
    const parsed = parseConversations(serializeConversations(list));
    expect(parsed.kind).toBe('ok');
    if (parsed.kind !== 'ok') return;
    expect(parsed.migratedFrom).toBeUndefined();
    // newest first
    expect(parsed.conversations.map((c) => c.id)).toEqual(['c2', 'c1']);
    expect(parsed.conversations[1]).toEqual(list[0]);
    expect(parsed.conversations[0]).toEqual(list[1]);
  });

  it('writes its format name and version', () => {
    const doc = JSON.parse(serializeConversations([conversation()]));
    expect(doc.format).toBe(FORMAT_NAME);
    expect(doc.version).toBe(FORMAT_VERSION);
  });

  it('saves an answer still arriving as far as it came, as a stopped answer marked interrupted', () => {
    const c = conversation();
    c.messages.push({ id: 'm3', role: 'user', content: 'А дальше?', createdAt: 3 });
    c.messages.push({ id: 'm4', role: 'assistant', content: 'Полови', createdAt: 4, status: 'streaming' });
    const text = serializeConversations([c]);
    // What an older version reads: a status it knows ("stopped"); the marker is a key it ignores.
    const saved = JSON.parse(text).conversations[0].messages;
    expect(saved.at(-1)).toEqual({ id: 'm4', role: 'assistant', content: 'Полови', createdAt: 4, status: 'stopped', interrupted: true });
    const parsed = parseConversations(text);
    expect(parsed.kind === 'ok' && parsed.conversations[0].messages.at(-1)).toEqual({
      id: 'm4', role: 'assistant', content: 'Полови', createdAt: 4, status: 'stopped', interrupted: true,
    });
    // Answered again and finished, it is no longer interrupted.
    c.messages[3] = { ...c.messages[3], status: 'done', content: 'Половину' };
    expect(JSON.parse(serializeConversations([c])).conversations[0].messages.at(-1).interrupted).toBeUndefined();
  });

  it('merges a document changed under the page: newer copies win, new ones stay', () => {
    const base = conversation();
    const mine = [
      { ...base, id: 'both-mine-newer', updatedAt: 10, title: 'моя' },
      { ...base, id: 'both-stored-newer', updatedAt: 1, title: 'моя' },
      { ...base, id: 'only-mine', updatedAt: 5 },
    ];
    const stored = [
      { ...base, id: 'both-mine-newer', updatedAt: 9, title: 'с диска' },
      { ...base, id: 'both-stored-newer', updatedAt: 2, title: 'с диска' },
      { ...base, id: 'only-stored', updatedAt: 3 },
    ];
    const merged = mergeConversations(mine, stored);
    expect(merged.map((c) => [c.id, c.title])).toEqual([
      ['both-mine-newer', 'моя'], ['only-mine', base.title], ['only-stored', base.title], ['both-stored-newer', 'с диска'],
    ]);
  });

  it('computes the revision the core computes: SHA-256 of the UTF-8 bytes', async () => {
    expect(await revisionOf('')).toBe('e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
    expect(await revisionOf('Привет')).toBe(createHash('sha256').update(Buffer.from('Привет', 'utf8')).digest('hex'));
  });

  it.each([
    ['a missing file', ''],
    ['white space only', ' \n\t'],
  ])('starts empty from %s', (_, text) => {
    expect(parseConversations(text)).toEqual({ kind: 'empty' });
  });

  it('migrates the first format', () => {
    const v1 = JSON.stringify({
      version: 1,
      chats: [
        {
          id: 'old',
          title: 'Кредит',
          assistant: 'plan',
          created: '2024-03-01T10:00:00Z',
          messages: [
            { role: 'user', text: 'Гасить досрочно?', time: '2024-03-01T10:00:00Z' },
            { role: 'assistant', text: 'Зависит от ставки.', time: '2024-03-01T10:01:00Z' },
          ],
        },
        { id: 'empty', title: 'Пусто', created: '2024-02-01T10:00:00Z', messages: [] },
      ],
    });
    const parsed = parseConversations(v1);
    expect(parsed.kind).toBe('ok');
    if (parsed.kind !== 'ok') return;
    expect(parsed.migratedFrom).toBe(1);
    const [old, empty] = parsed.conversations;
    expect(old).toMatchObject({ id: 'old', title: 'Кредит', assistantId: 'plan', createdAt: Date.parse('2024-03-01T10:00:00Z') });
    expect(old.updatedAt).toBe(Date.parse('2024-03-01T10:01:00Z'));
    expect(old.messages.map((m) => [m.role, m.content, m.status])).toEqual([
      ['user', 'Гасить досрочно?', undefined],
      ['assistant', 'Зависит от ставки.', 'done'],
    ]);
    expect(new Set(old.messages.map((m) => m.id)).size).toBe(2);
    expect(empty.assistantId).toBe('');
    // Once migrated, it is saved in the current format and reads back the same.
    const again = parseConversations(serializeConversations(parsed.conversations));
    expect(again.kind === 'ok' && again.conversations).toEqual(parsed.conversations);
  });

  it('reports a document of a newer format instead of reading it', () => {
    expect(parseConversations(JSON.stringify({ format: FORMAT_NAME, version: 3, conversations: [] }))).toEqual({ kind: 'newer', version: 3 });
  });

  const v2 = (conversations: unknown) => JSON.stringify({ format: FORMAT_NAME, version: 2, conversations });
  it.each([
    ['broken JSON', '{"version": 2, "conversations": ['],
    ['a JSON array', '[]'],
    ['a JSON string', '"текст"'],
    ['no version', JSON.stringify({ conversations: [] })],
    ['a version that is text', JSON.stringify({ version: '2', conversations: [] })],
    ['a version below one', JSON.stringify({ version: 0, conversations: [] })],
    ['another format name', JSON.stringify({ format: 'other', version: 2, conversations: [] })],
    ['conversations not a list', v2({})],
    ['a conversation without id', v2([{ title: 't', createdAt: 1, updatedAt: 1, messages: [] }])],
    ['an unknown assistant', v2([{ id: 'a', title: 't', assistantId: 'tax', createdAt: 1, updatedAt: 1, messages: [] }])],
    ['a message of unknown role', v2([{ id: 'a', title: 't', createdAt: 1, updatedAt: 1, messages: [{ id: 'm', role: 'system', content: '', createdAt: 1 }] }])],
    ['content that is not text', v2([{ id: 'a', title: 't', createdAt: 1, updatedAt: 1, messages: [{ id: 'm', role: 'user', content: 5, createdAt: 1 }] }])],
    ['a saved streaming status', v2([{ id: 'a', title: 't', createdAt: 1, updatedAt: 1, messages: [{ id: 'm', role: 'assistant', content: '', createdAt: 1, status: 'streaming' }] }])],
    ['a time that is no time', v2([{ id: 'a', title: 't', createdAt: 'вчера', updatedAt: 1, messages: [] }])],
    ['a first-format chat without messages', JSON.stringify({ version: 1, chats: [{ id: 'a', title: 't', created: 1 }] })],
  ])('calls a document with %s unreadable', (_, text) => {
    const parsed = parseConversations(text);
    expect(parsed.kind).toBe('unreadable');
    expect(parsed.kind === 'unreadable' && parsed.reason).toMatch(/[а-я]/);
  });
});

describe('titleFrom', () => {
  it.each([
    ['Как накопить на отпуск?', 'Как накопить на отпуск?'],
    ['  первая строка\nвторая строка', 'первая строка'],
    ['', 'Новый разговор'],
    [
      'Помогите составить бюджет семьи из четырёх человек с ипотекой и автокредитом',
      'Помогите составить бюджет семьи из четырёх…',
    ],
    ['Оченьдлинноесловобезпробеловкотороенепомещаетсявзаголовокцеликом', 'Оченьдлинноесловобезпробеловкотороенепомещаетсяв…'],
  ])('%j → %j', (text, title) => {
    expect(titleFrom(text)).toBe(title);
  });
});
