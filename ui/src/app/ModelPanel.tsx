// The model's state where the conversation starts: download progress, loading, a failure with
// what to do next, the offer of a newer model.
import type { Controller, UiState } from '../core/controller';
import { clampPercent, offersRedownload, progressText, statusLabel } from '../lib/model';
import { IconDownload, IconRefresh, IconSparkle, IconWarning } from './icons';

export function ModelBadge({ state }: { state: UiState }) {
  const status = state.model.status;
  return (
    <span class={`model-badge state-${status?.state ?? 'unknown'}`} data-testid="model-badge" role="status">
      <span class="dot" aria-hidden="true" />
      {statusLabel(status)}
    </span>
  );
}

export function ModelPanel({ controller, state }: { controller: Controller; state: UiState }) {
  const status = state.model.status;
  const busy = state.modelBusy;
  const blocked = controller.modelChangeBlockReason();
  const notice = state.modelNotice ? <p class="panel-note">{state.modelNotice}</p> : null;
  const error = state.modelError ? (
    <div class="panel-error" role="alert">
      <p>{state.modelError}</p>
      <button type="button" class="btn btn-small" onClick={() => void controller.retryModel()} disabled={!!busy}>
        <IconRefresh size={15} /> Повторить
      </button>
    </div>
  ) : null;

  if (status?.state === 'downloading') {
    const known = status.total > 0;
    const percent = clampPercent(status.percent);
    return (
      <section class="model-panel surface-card tone-info" data-testid="model-panel" data-state="downloading">
        <div class="panel-icon"><IconDownload /></div>
        <div class="panel-body">
          <h3>Скачиваем модель</h3>
          <p class="panel-text">Это нужно один раз: дальше модель работает прямо на вашем компьютере, без интернета.</p>
          <div class={`progress${known ? '' : ' is-indeterminate'}`} role="progressbar" aria-valuemin={0} aria-valuemax={100}
            aria-valuenow={known ? percent : undefined} aria-label="Загрузка модели">
            <div class="progress-bar" style={known ? { width: `${percent}%` } : undefined} />
          </div>
          <p class="progress-text" data-testid="download-progress">
            {progressText(status)}{known ? ` · ${percent} %` : ''}
          </p>
          {notice}
          {error}
        </div>
      </section>
    );
  }

  if (status?.state === 'loading') {
    return (
      <section class="model-panel surface-card tone-info" data-testid="model-panel" data-state="loading">
        <div class="panel-icon"><span class="spinner" aria-hidden="true" /></div>
        <div class="panel-body">
          <h3>Загружаем модель</h3>
          <p class="panel-text">Модель загружается в память компьютера. Обычно это занимает меньше минуты.</p>
          {notice}
          {error}
        </div>
      </section>
    );
  }

  if (status?.state === 'failed') {
    const redownload = offersRedownload(state.model);
    return (
      <section class="model-panel surface-card tone-error" data-testid="model-panel" data-state="failed">
        <div class="panel-icon"><IconWarning /></div>
        <div class="panel-body">
          <h3>Не удалось подготовить модель</h3>
          <p class="panel-text">Причина: <span class="failure-reason" data-testid="model-error">{status.error || 'неизвестна'}</span></p>
          <p class="panel-text">
            {redownload
              ? 'Файл модели несколько раз подряд не загрузился — возможно, он повреждён. Его можно скачать заново.'
              : 'Проверьте подключение к интернету и свободное место на диске, затем попробуйте снова.'}
          </p>
          <div class="panel-actions">
            <button type="button" class="btn btn-primary" data-action="retry-model" disabled={!!busy} onClick={() => void controller.retryModel()}>
              <IconRefresh size={15} /> {busy === 'retry' ? 'Запускаем…' : 'Повторить'}
            </button>
            {redownload ? (
              <button type="button" class="btn" data-action="redownload-model" disabled={!!blocked} title={blocked ?? undefined}
                onClick={() => controller.confirmRedownload()}>
                <IconDownload size={15} /> Скачать заново
              </button>
            ) : null}
          </div>
          {notice}
          {error}
        </div>
      </section>
    );
  }

  if (state.modelUpdate && !state.updateDismissed) {
    return (
      <section class="model-panel surface-card tone-accent" data-testid="update-offer">
        <div class="panel-icon"><IconSparkle /></div>
        <div class="panel-body">
          <h3>Доступна новая версия модели</h3>
          <p class="panel-text">Обновлённая модель скачается заново; пока она скачивается, задавать вопросы не получится.</p>
          {blocked ? <p class="panel-note">{blocked}</p> : null}
          <div class="panel-actions">
            <button type="button" class="btn btn-primary" data-action="update-model" disabled={!!blocked} onClick={() => controller.confirmUpdate()}>
              Обновить
            </button>
            <button type="button" class="btn btn-ghost" onClick={() => controller.dismissUpdate()}>Позже</button>
          </div>
          {error}
        </div>
      </section>
    );
  }

  if (notice || error) {
    return (
      <section class="model-panel surface-card tone-info" data-testid="model-panel" data-state={status?.state ?? 'unknown'}>
        <div class="panel-body">{notice}{error}</div>
      </section>
    );
  }
  return null;
}

export function StoragePanel({ controller, state }: { controller: Controller; state: UiState }) {
  const problem = state.storage.problem;
  if (state.saveError) {
    return (
      <section class="model-panel surface-card tone-error" role="alert" data-testid="save-error">
        <div class="panel-icon"><IconWarning /></div>
        <div class="panel-body">
          <h3>Разговоры не сохранены</h3>
          <p class="panel-text">{state.saveError} Всё, что вы видите, осталось в окне.</p>
          <div class="panel-actions">
            <button type="button" class="btn btn-primary" onClick={() => void controller.save()}>Сохранить ещё раз</button>
          </div>
        </div>
      </section>
    );
  }
  if (!problem || state.storage.dismissed) return null;
  const text =
    problem.kind === 'newer'
      ? `Файл с разговорами записан более новой версией Вестриона (${problem.detail}), и эта версия не умеет его читать.`
      : problem.kind === 'unreadable'
        ? `Файл с сохранёнными разговорами не удалось прочитать: ${problem.detail}.`
        : `Сохранённые разговоры не удалось загрузить. Подробности: ${problem.detail}`;
  return (
    <section class="model-panel surface-card tone-warning" role="alert" data-testid="storage-problem" data-kind={problem.kind}>
      <div class="panel-icon"><IconWarning /></div>
      <div class="panel-body">
        <h3>Сохранённые разговоры недоступны</h3>
        <p class="panel-text">{text}</p>
        <p class="panel-text">
          Чтобы ничего не потерять, файл не будет перезаписан, пока вы не решите иначе. Новые разговоры до тех пор не сохраняются.
        </p>
        <div class="panel-actions">
          <button type="button" class="btn" onClick={() => void controller.loadConversations()}>Прочитать снова</button>
          {problem.raw !== null ? (
            <button type="button" class="btn" onClick={() => void controller.copy(problem.raw!, 'Содержимое файла скопировано.')}>
              Скопировать содержимое файла
            </button>
          ) : null}
          <button type="button" class="btn btn-danger" data-action="replace-conversations" onClick={() =>
            controller.ask({
              title: 'Заменить файл с разговорами?',
              text: 'Прежнее содержимое файла будет удалено без возможности восстановления, и дальше в нём будут сохраняться новые разговоры. Если там есть что-то важное, сначала скопируйте его.',
              confirm: 'Заменить файл',
              danger: true,
              run: () => controller.replaceUnreadableDocument(),
            })
          }>
            Начать заново и заменить файл
          </button>
          <button type="button" class="btn btn-ghost" onClick={() => controller.dismissStorageProblem()}>Продолжить без сохранения</button>
        </div>
      </div>
    </section>
  );
}
