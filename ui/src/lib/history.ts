// Which part of a conversation goes into a `generate` call. The core sends the whole list it gets
// into one prompt, together with the assistant's instructions, the user's profile and up to three
// passages of the knowledge base, so the page keeps the conversation itself within a budget: the
// most recent turns that fit, always at least the last question.
//
// Tokens are estimated, not counted (the page has no tokenizer): Cyrillic text runs at about 2.5
// characters a token with the chat models we ship, other text at about 3.5; each message costs a
// few tokens of turn markers. The estimate errs on the high side so the budget is rarely exceeded.

import type { Message } from './conversations';

export interface ChatMessage {
  role: 'user' | 'assistant';
  content: string;
}

/** Room for the conversation in the prompt, in estimated tokens. */
export const HISTORY_TOKEN_BUDGET = 3000;

/**
 * The longest question the composer takes, in characters. Even at one token a character it leaves
 * the prompt (instructions, passages, profile, history) far inside the shipped models' contexts;
 * the core refuses a conversation that does not fit all the same.
 */
export const MAX_QUESTION_LENGTH = 8000;
const TOKENS_PER_MESSAGE = 4;

export function estimateTokens(text: string): number {
  let cyrillic = 0;
  let other = 0;
  for (const ch of text) {
    const code = ch.codePointAt(0)!;
    if (code >= 0x400 && code <= 0x52f) cyrillic++;
    else other++;
  }
  return Math.ceil(cyrillic / 2.5 + other / 3.5) + TOKENS_PER_MESSAGE;
}

export interface History {
  messages: ChatMessage[];
  /** Messages of the conversation that were left out to stay within the budget. */
  omitted: number;
}

/** A message the model should see: questions, and answers that have text (a stopped one counts). */
function counts(m: Message): boolean {
  if (m.role === 'user') return true;
  return (m.status === 'done' || m.status === 'stopped' || m.status === undefined) && m.content.trim() !== '';
}

/**
 * The most recent whole turns of `messages` that fit `budget`, oldest first, ending with the last
 * question. A turn starts at a question, so the list never opens with an answer. The last turn is
 * always sent, even when it alone is over the budget: the question is what the user asked for.
 */
export function buildHistory(messages: readonly Message[], budget: number = HISTORY_TOKEN_BUDGET): History {
  const usable = messages.filter(counts);
  // Split into turns: each starts at a user message.
  const turns: Message[][] = [];
  for (const m of usable) {
    if (m.role === 'user' || turns.length === 0) turns.push([m]);
    else turns[turns.length - 1].push(m);
  }
  const kept: Message[][] = [];
  let used = 0;
  for (let i = turns.length - 1; i >= 0; i--) {
    const cost = turns[i].reduce((sum, m) => sum + estimateTokens(m.content), 0);
    if (kept.length > 0 && used + cost > budget) break;
    kept.unshift(turns[i]);
    used += cost;
  }
  const sent = kept.flat();
  // An answer before the first question has no turn of its own; drop it rather than send it first.
  while (sent.length > 0 && sent[0].role !== 'user') sent.shift();
  return {
    messages: sent.map((m) => ({ role: m.role, content: m.content })),
    omitted: usable.length - sent.length,
  };
}
