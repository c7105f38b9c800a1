// Numbers and words as a Russian reader expects them: decimal comma, МБ/ГБ, plural forms.

const MIB = 1024 * 1024;
const GIB = 1024 * MIB;

function decimal(value: number, digits: number): string {
  return value.toFixed(digits).replace('.', ',');
}

/** Bytes in МБ below one gigabyte, in ГБ with one decimal from there on. */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '0 МБ';
  if (bytes >= GIB) return `${decimal(bytes / GIB, 1)} ГБ`;
  if (bytes >= 10 * MIB) return `${Math.round(bytes / MIB)} МБ`;
  return `${decimal(bytes / MIB, 1)} МБ`;
}

/** Picks the form for 1, 2–4 and 5+ (11–14 take the last). */
export function plural(n: number, one: string, few: string, many: string): string {
  const abs = Math.abs(n) % 100;
  const last = abs % 10;
  if (abs >= 11 && abs <= 14) return many;
  if (last === 1) return one;
  if (last >= 2 && last <= 4) return few;
  return many;
}

export function countOf(n: number, one: string, few: string, many: string): string {
  return `${n} ${plural(n, one, few, many)}`;
}

/** "Сегодня, 14:05", "Вчера", or a short date, for the conversation list. */
export function formatWhen(ms: number, now: number = Date.now()): string {
  const date = new Date(ms);
  const today = new Date(now);
  const startOfToday = new Date(today.getFullYear(), today.getMonth(), today.getDate()).getTime();
  const time = date.toLocaleTimeString('ru-RU', { hour: '2-digit', minute: '2-digit' });
  if (ms >= startOfToday) return `Сегодня, ${time}`;
  if (ms >= startOfToday - 24 * 3600 * 1000) return `Вчера, ${time}`;
  const sameYear = date.getFullYear() === today.getFullYear();
  return date.toLocaleDateString('ru-RU', sameYear
    ? { day: 'numeric', month: 'long' }
    : { day: 'numeric', month: 'long', year: 'numeric' });
}
