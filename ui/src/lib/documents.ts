// profile.json and settings.json as the page reads and writes them. Both are JSON objects; keys the
// page does not know (written by another version, or by hand) are kept as they are on every save.

export interface Profile {
  fullName: string;
  goal: string;
  situation: string;
}

export type ModelTierSetting = 'small' | 'medium' | 'auto';
export type AnswerLength = 'short' | 'normal' | 'long';

export interface Settings {
  /** Read by the core: "small" or "medium"; anything else means the automatic choice. */
  modelTier: ModelTierSetting;
  /** Ours: how long an answer may grow, as `maxTokens` of `generate`. */
  answerLength: AnswerLength;
}

export interface StoredDocument<T> {
  values: T;
  /** The object as read, so that keys of others survive a save. */
  raw: Record<string, unknown>;
  /** Set when the text was there but was not a JSON object: saving replaces it. */
  unreadable: boolean;
}

export const DEFAULT_PROFILE: Profile = { fullName: '', goal: '', situation: '' };
export const DEFAULT_SETTINGS: Settings = { modelTier: 'auto', answerLength: 'normal' };

export const MAX_TOKENS: Record<AnswerLength, number> = { short: 512, normal: 1024, long: 2048 };

function readObject(text: string): { raw: Record<string, unknown>; unreadable: boolean } {
  if (text.trim() === '') return { raw: {}, unreadable: false };
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value === 'object' && value !== null && !Array.isArray(value)) {
      return { raw: value as Record<string, unknown>, unreadable: false };
    }
  } catch {
    // falls through
  }
  return { raw: {}, unreadable: true };
}

export function parseProfile(text: string): StoredDocument<Profile> {
  const { raw, unreadable } = readObject(text);
  const field = (key: keyof Profile) => (typeof raw[key] === 'string' ? (raw[key] as string) : '');
  return { values: { fullName: field('fullName'), goal: field('goal'), situation: field('situation') }, raw, unreadable };
}

export function serializeProfile(doc: StoredDocument<Profile>, values: Profile): string {
  return JSON.stringify({ ...doc.raw, fullName: values.fullName, goal: values.goal, situation: values.situation });
}

export function parseSettings(text: string): StoredDocument<Settings> {
  const { raw, unreadable } = readObject(text);
  const tier = raw.modelTier === 'small' || raw.modelTier === 'medium' ? raw.modelTier : 'auto';
  const length = raw.answerLength === 'short' || raw.answerLength === 'long' ? raw.answerLength : 'normal';
  return { values: { modelTier: tier, answerLength: length }, raw, unreadable };
}

export function serializeSettings(doc: StoredDocument<Settings>, values: Settings): string {
  return JSON.stringify({ ...doc.raw, modelTier: values.modelTier, answerLength: values.answerLength });
}
