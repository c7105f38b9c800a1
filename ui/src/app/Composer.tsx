// The question box. Text typed while the model is not ready stays here until it can be sent.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { Controller } from '../core/controller';
import { MAX_QUESTION_LENGTH } from '../lib/history';
import { IconSend, IconStop } from './icons';

const MAX_HEIGHT = 220;

export function Composer({
  controller,
  conversationId,
  blockReason,
  generating,
  stopping,
}: {
  controller: Controller;
  conversationId: string | null;
  blockReason: string | null;
  generating: boolean;
  stopping: boolean;
}) {
  const [text, setText] = useState(() => controller.getDraft(conversationId));
  const area = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    area.current?.focus();
  }, []);

  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, MAX_HEIGHT)}px`;
  }, [text]);

  // A suggestion chosen elsewhere lands here.
  useEffect(() => {
    const onSuggest = (e: Event) => {
      const value = (e as CustomEvent<string>).detail;
      setText(value);
      controller.setDraft(conversationId, value);
      area.current?.focus();
    };
    window.addEventListener('vestrion:suggest', onSuggest);
    return () => window.removeEventListener('vestrion:suggest', onSuggest);
  }, [controller, conversationId]);

  const update = (value: string) => {
    setText(value);
    controller.setDraft(conversationId, value);
  };

  const submit = () => {
    if (!text.trim() || blockReason) return;
    if (controller.send(text)) {
      update('');
      controller.setDraft(null, '');
    }
  };

  const canSend = !!text.trim() && !blockReason;
  return (
    <div class="composer-wrap">
      <form
        class={`composer surface-card${blockReason && !generating ? ' is-blocked' : ''}`}
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <textarea
          ref={area}
          id="question"
          value={text}
          rows={1}
          maxLength={MAX_QUESTION_LENGTH}
          placeholder="Спросите о бюджете, накоплениях, кредитах…"
          aria-label="Ваш вопрос"
          aria-describedby="composer-status"
          onInput={(e) => update((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              submit();
            }
          }}
        />
        {generating ? (
          <button type="button" class="send-button is-stop" onClick={() => controller.stop()} disabled={stopping}
            aria-label="Остановить ответ" data-tip="Остановить ответ (Esc)" data-action="stop">
            <IconStop size={18} />
          </button>
        ) : (
          <button type="submit" class="send-button" disabled={!canSend} aria-label="Отправить"
            data-tip={blockReason ? undefined : 'Отправить (Enter)'} data-action="send">
            <IconSend size={18} />
          </button>
        )}
      </form>
      <p id="composer-status" class={`composer-status${blockReason && !generating ? ' is-reason' : ''}`} role="status">
        {generating
          ? stopping
            ? 'Ответ останавливается…'
            : 'Пишется ответ. Esc — остановить.'
          : blockReason ?? 'Enter — отправить, Shift+Enter — новая строка. Всё остаётся на этом компьютере.'}
      </p>
    </div>
  );
}
