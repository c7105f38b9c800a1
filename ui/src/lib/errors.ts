// Every failure reaches the person as a plain Russian sentence that says what happened and what to
// do. The core's texts (curl's English, file paths, digests, its own terse Russian) are sorted into
// the kinds a person can act on; the text itself is kept behind "Подробнее" for whoever needs it,
// and a text of no known kind is shown under a general sentence, never alone.
//
// A failure travels through the page as one string: its first line is the sentence, the lines
// after it the original text (see `failureParts`). That way it fits every place a text already
// goes, the saved conversations included, and a text of one line reads as before.

export const ERR_URL_REFUSED = 'URL не разрешён';
export const ERR_MODEL_UNLOADED = 'модель была выгружена во время генерации';
export const ERR_MODEL_INTERNAL = 'внутренняя ошибка модели, перезапустите приложение';
export const ERR_NO_SPEECH_TEXT = 'нет текста для озвучки';

/** The error text of a rejected call: the core rejects with a string, anything else is ours. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

export type FailureKind =
  | 'no-connection'
  | 'server-error'
  | 'checksum'
  | 'short-body'
  | 'no-space'
  | 'no-permission'
  | 'unreadable'
  | 'unknown';

export interface Classified {
  kind: FailureKind;
  /** The HTTP status of a server error. */
  code?: number;
}

// Ordered: the first pattern that matches names the kind. Disk and permission errors come first,
// because a write that fails in the middle of a download also carries the download's words.
const KINDS: readonly [FailureKind, RegExp][] = [
  ['no-space', /No space left on device|os error 28\b|Disk quota exceeded|os error 122\b|File too large|os error 27\b/i],
  ['no-permission', /Permission denied|os error 13\b|Operation not permitted|os error 1\)|Read-only file system|os error 30\b/i],
  ['checksum', /контрольная сумма .*не сошлась/],
  ['short-body', /оборвалась:|transfer closed with \d+ bytes remaining|Transferred a partial file|partial file/i],
  ['server-error', /returned error: \d{3}/i],
  [
    'no-connection',
    /Couldn't connect|Failed to connect|Could not resolve|Couldn't resolve|Connection refused|Connection reset|Connection timed out|Operation timed out|Network is unreachable|No route to host|Recv failure|Send failure|SSL|TLS|certificate|Empty reply from server|no response head|Failure when receiving data|Maximum \(\d+\) redirects/i,
  ],
  [
    'unreadable',
    /load_from_file\(|не является корректным JSON|неожиданное содержимое файла|не указана версия формата|invalid model file|not a GGUF|bad magic|failed to load model|llama_model_load|cannot open the model file|cannot read the model file|not a regular file|Input\/output error|os error 5\b|Is a directory|unexpected end of file/i,
  ],
];

export function classifyError(text: string): Classified {
  for (const [kind, pattern] of KINDS) {
    if (!pattern.test(text)) continue;
    if (kind === 'server-error') return { kind, code: Number(/returned error: (\d{3})/i.exec(text)![1]) };
    return { kind };
  }
  return { kind: 'unknown' };
}

interface Explanation {
  /** Completes "Не удалось …: ", starting with a small letter. */
  cause: string;
  /** What the person can do, a whole sentence; empty when the caller's own advice is enough. */
  advice: string;
}

function explain({ kind, code }: Classified): Explanation | null {
  switch (kind) {
    case 'no-connection':
      return {
        cause: 'нет связи с сервером, с которого скачиваются модели',
        advice: 'Проверьте подключение к сети.',
      };
    case 'server-error':
      return code !== undefined && code >= 500
        ? { cause: `сервер моделей ответил ошибкой ${code}`, advice: 'Обычно это ненадолго: подождите несколько минут.' }
        : { cause: `сервер моделей не отдал файл (ошибка ${code})`, advice: 'Если это повторяется, обновите программу.' };
    case 'checksum':
      return {
        cause: 'скачанный файл повреждён: он не совпал с оригиналом на сервере',
        advice: 'При следующей попытке он скачается заново.',
      };
    case 'short-body':
      return {
        cause: 'скачивание прервалось, файл пришёл не целиком',
        advice: 'Проверьте подключение к сети.',
      };
    case 'no-space':
      return { cause: 'на диске закончилось место', advice: 'Освободите место.' };
    case 'no-permission':
      return {
        cause: 'нет доступа к папке с данными программы',
        advice: 'Проверьте права на эту папку (её путь — в подробностях).',
      };
    case 'unreadable':
      return { cause: 'файл повреждён или записан в незнакомом виде', advice: '' };
    case 'unknown':
      return null;
  }
}

/** Texts of the core that need no sorting: each has its own sentence. */
function ownSentence(text: string, what: string): string | null {
  if (text === ERR_MODEL_INTERNAL || text.startsWith('poisoned lock') || text.startsWith('join error')) {
    return 'Внутренняя ошибка модели. Перезапустите программу.';
  }
  if (text === ERR_MODEL_UNLOADED) {
    return 'Модель была выгружена во время ответа. Дождитесь, пока она снова будет готова, и отправьте вопрос ещё раз.';
  }
  if (text === ERR_URL_REFUSED) {
    return 'Эту ссылку открыть нельзя: программа открывает только адреса http, https и mailto.';
  }
  if (/^Command \S+ not found$/.test(text)) {
    return `Не удалось ${what}: в этой версии программы такой возможности нет.`;
  }
  if (text === ERR_NO_SPEECH_TEXT) return 'В этом ответе нет текста, который можно озвучить.';
  return null;
}

/**
 * The failure of "Не удалось `what`" (e.g. "сохранить профиль") as a failure text: the sentence,
 * the caller's `then` (what to do next, a whole sentence) after it, and the original text on the
 * following line when the sentence does not already say all of it.
 */
export function describeFailure(what: string, error: unknown, then = ''): string {
  const text = errorText(error).trim();
  const tail = then ? ` ${then}` : '';
  const own = ownSentence(text, what);
  if (own !== null) return failure(`${own}${tail}`, /^Command /.test(text) ? text : '');
  if (text === '') return `Не удалось ${what}.${tail}`;
  const explanation = explain(classifyError(text));
  if (explanation === null) return failure(`Не удалось ${what}.${tail}`, text);
  const advice = explanation.advice ? ` ${explanation.advice}` : '';
  return failure(`Не удалось ${what}: ${explanation.cause}.${advice}${tail}`, text);
}

/** The sentence for the model's failed state: what went wrong in preparing it and what to do. */
export function describeModelFailure(error: string, hasModelFile: boolean | null): string {
  const text = error.trim();
  const own = ownSentence(text, 'подготовить модель');
  if (own !== null) return failure(own, '');
  const classified = classifyError(text);
  const lead = hasModelFile === false ? 'Для ответов нужна модель, а скачать её не получилось: ' : 'Не удалось скачать модель: ';
  const retry = 'нажмите «Повторить»';
  const sentence = (() => {
    switch (classified.kind) {
      case 'no-connection':
        return `${lead}нет связи с сервером, с которого она скачивается. Проверьте подключение к сети, затем ${retry}.`;
      case 'server-error':
        return classified.code !== undefined && classified.code >= 500
          ? `${lead}сервер моделей ответил ошибкой ${classified.code}. Обычно это ненадолго: подождите несколько минут и ${retry}.`
          : `${lead}сервер моделей не отдал файл (ошибка ${classified.code}). Нажмите «Повторить»; если это повторяется, обновите программу.`;
      case 'checksum':
        return `${lead}скачанный файл оказался повреждён — он не совпал с оригиналом на сервере. Нажмите «Повторить», и модель скачается заново.`;
      case 'short-body':
        return `${lead}скачивание прервалось, файл пришёл не целиком. Проверьте подключение к сети, затем ${retry}.`;
      case 'no-space':
        return `Модель не удалось сохранить: на диске закончилось место. Освободите место, затем ${retry}.`;
      case 'no-permission':
        return `Модель не удалось сохранить: нет доступа к папке с данными программы. Проверьте права на эту папку (её путь — в подробностях), затем ${retry}.`;
      case 'unreadable':
        return 'Файл модели не читается: он повреждён или записан в незнакомом виде. Нажмите «Повторить»; если не поможет, скачайте модель заново.';
      case 'unknown':
        return 'Модель не удалось подготовить к работе. Нажмите «Повторить»; если это не поможет, перезапустите программу.';
    }
  })();
  return failure(sentence, text);
}

function failure(sentence: string, detail: string): string {
  return detail && detail !== sentence ? `${sentence}\n${detail}` : sentence;
}

/** Splits a failure text into the sentence shown and the original text behind "Подробнее". */
export function failureParts(text: string): { sentence: string; detail: string | null } {
  const cut = text.indexOf('\n');
  if (cut < 0) return { sentence: text, detail: null };
  return { sentence: text.slice(0, cut), detail: text.slice(cut + 1) || null };
}
