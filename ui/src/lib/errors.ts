// Every failure reaches the person as a Russian sentence. The core's own Russian texts are shown as
// they are; its technical texts (English, naming an operation) are put behind a sentence that says
// what did not work, with the detail kept for whoever needs it.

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

const CYRILLIC = /[А-Яа-яЁё]/;

function sentence(text: string): string {
  const t = text.trim();
  if (!t) return t;
  const first = t[0].toUpperCase() + t.slice(1);
  return /[.!?…]$/.test(first) ? first : `${first}.`;
}

/** `what` completes "Не удалось …", e.g. "сохранить профиль". */
export function describeFailure(what: string, error: unknown): string {
  const text = errorText(error).trim();
  if (text === ERR_MODEL_INTERNAL || text.startsWith('poisoned lock')) {
    return 'Внутренняя ошибка модели. Перезапустите приложение.';
  }
  if (text === ERR_MODEL_UNLOADED) {
    return 'Модель была выгружена во время ответа. Дождитесь её загрузки и отправьте вопрос ещё раз.';
  }
  if (text === ERR_URL_REFUSED) {
    return 'Эту ссылку открыть нельзя: приложение открывает только адреса http, https и mailto.';
  }
  if (/^Command \S+ not found$/.test(text)) {
    return `Не удалось ${what}: эта возможность недоступна в текущей версии программы.`;
  }
  if (text.startsWith('не удалось синтезировать речь')) return sentence(text);
  if (text === ERR_NO_SPEECH_TEXT) return 'В этом ответе нет текста, который можно озвучить.';
  if (text === '') return `Не удалось ${what}.`;
  if (CYRILLIC.test(text)) return `Не удалось ${what}: ${text.replace(/[.]$/, '')}.`;
  // The detail closes its sentence, so that a sentence the caller adds after it reads apart.
  return `Не удалось ${what}. Подробности: ${/[.!?…]$/.test(text) ? text : `${text}.`}`;
}
