import type { Controller, Toast } from '../core/controller';
import { FailureText } from './FailureText';
import { IconClose } from './icons';

export function Toasts({ controller, toasts }: { controller: Controller; toasts: Toast[] }) {
  return (
    <div class="toasts" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} class={`toast toast-${t.tone}`} role={t.tone === 'error' ? 'alert' : 'status'}>
          <span class="toast-text"><FailureText text={t.text} inline /></span>
          {t.action ? (
            <button type="button" class="btn btn-small" onClick={() => {
              controller.dismissToast(t.id);
              t.action!.run();
            }}>{t.action.label}</button>
          ) : null}
          <button type="button" class="icon-button" aria-label="Закрыть" onClick={() => controller.dismissToast(t.id)}>
            <IconClose size={15} />
          </button>
        </div>
      ))}
    </div>
  );
}
