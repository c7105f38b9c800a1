import { describe, expect, it } from 'vitest';
import type { Message } from '../../src/lib/conversations';
import { buildHistory, estimateTokens } from '../../src/lib/history';

let n = 0;
const q = (content: string): Message => ({ id: `m${++n}`, role: 'user', content, createdAt: n });
const a = (content: string, status: Message['status'] = 'done'): Message => ({ id: `m${++n}`, role: 'assistant', content, createdAt: n, status });

describe('estimateTokens', () => {
  it('counts Cyrillic denser than Latin, plus the turn markers', () => {
    expect(estimateTokens('')).toBe(4);
    expect(estimateTokens('абвгд')).toBe(2 + 4);
    expect(estimateTokens('abcdefg')).toBe(2 + 4);
    expect(estimateTokens('привет world')).toBeGreaterThan(estimateTokens('hello world!'));
  });
});

describe('buildHistory', () => {
  it('sends a short conversation whole, oldest first', () => {
    const messages = [q('Вопрос 1'), a('Ответ 1'), q('Вопрос 2')];
    expect(buildHistory(messages, 1000)).toEqual({
      messages: [
        { role: 'user', content: 'Вопрос 1' },
        { role: 'assistant', content: 'Ответ 1' },
        { role: 'user', content: 'Вопрос 2' },
      ],
      omitted: 0,
    });
  });

  it('keeps the most recent whole turns that fit and counts the rest', () => {
    const long = 'я'.repeat(500); // about 200 tokens
    const messages = [q(long), a(long), q(long), a(long), q('Последний вопрос')];
    const history = buildHistory(messages, 500);
    expect(history.messages.map((m) => m.content)).toEqual([long, long, 'Последний вопрос']);
    expect(history.messages[0].role).toBe('user');
    expect(history.omitted).toBe(2);
  });

  it('always sends the last question, even alone over the budget', () => {
    const huge = 'ж'.repeat(20000);
    const history = buildHistory([q('старый'), a('ответ'), q(huge)], 100);
    expect(history.messages).toEqual([{ role: 'user', content: huge }]);
    expect(history.omitted).toBe(2);
  });

  it('leaves out failed and empty answers but keeps stopped ones with text', () => {
    const messages = [q('один'), a('', 'error'), q('два'), a('часть ответа', 'stopped'), q('три'), a('', 'stopped'), q('четыре')];
    expect(buildHistory(messages, 10000).messages.map((m) => m.content)).toEqual(['один', 'два', 'часть ответа', 'три', 'четыре']);
  });

  it('never starts with an answer', () => {
    const history = buildHistory([a('приветствие'), q('вопрос')], 10000);
    expect(history.messages).toEqual([{ role: 'user', content: 'вопрос' }]);
    expect(history.omitted).toBe(1);
  });
});
