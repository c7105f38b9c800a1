// The model's state where the conversation starts: download progress, loading, a failure with
// what to do next, the offer of a newer model.
import type { Controller, UiState } from '../core/controller';
import { describeFailure, describeModelFailure } from '../lib/errors';
import { clampPercent, downloadEstimate, estimateText, offersRedownload, progressText, statusLabel, type TierState } from '../lib/model';
import { FailureText } from './FailureText';
import { IconDownload, IconRefresh, IconSparkle, IconWarning } from './icons';

/** Whether the file of the model in use is on this computer; null while that is not known. */
function hasModelFile(tier: TierState | null): boolean | null {
  if (!tier) return null;
  return tier.current === 'medium' ? tier.mediumDownloaded : tier.smallDownloaded;
}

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
      <FailureText text={state.modelError} />
      <button type="button" class="btn btn-small" onClick={() => void controller.retryModel()} disabled={!!busy}>
        <IconRefresh size={15} /> Повторить
      </button>
    </div>
  ) : null;

  if (status?.state === 'downloading') {
    const known = status.total > 0;
    const percent = clampPercent(status.percent);
    const estimate = downloadEstimate(state.model);
    return (
      <section class="model-panel surface-card tone-info" data-testid="model-panel" data-state="downloading">
        <div class="panel-icon"><IconDownload /></div>
        <div class="panel-body">
          <h3>Скачивание модели</h3>
          <p class="panel-text">Это нужно один раз: дальше модель работает прямо на этом компьютере, без сети.</p>
          <div class={`progress${known ? '' : ' is-indeterminate'}`} role="progressbar" aria-valuemin={0} aria-valuemax={100}
            aria-valuenow={known ? percent : undefined} aria-label="Скачивание модели">
            <div class="progress-bar" style={known ? { width: `${percent}%` } : undefined} />
          </div>
          <p class="progress-text" data-testid="download-progress">
            {progressText(status)}{known ? ` · ${percent} %` : ''}
          </p>
          <p class="progress-text" data-testid="download-estimate">
            {estimate ? estimateText(estimate) : 'Скорость и оставшееся время появятся через несколько секунд.'}
          </p>
          {notice}
          {error}
        </div>
      </section>
    );
  }

  if (status?.state === 'loading') {
    // After a failure, loading is the new attempt: say so, so that «Повторить» is seen to work.
    const retrying = state.model.failures > 0;
    return (
      <section class="model-panel surface-card tone-info" data-testid="model-panel" data-state="loading">
        <div class="panel-icon"><span class="spinner" aria-hidden="true" /></div>
        <div class="panel-body">
          <h3>{retrying ? 'Новая попытка…' : 'Модель загружается'}</h3>
          <p class="panel-text">
            {retrying
              ? 'Проверяется файл модели и связь с сервером, с которого она скачивается.'
              : 'Модель загружается в память компьютера. Обычно это занимает меньше минуты.'}
          </p>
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
          <h3>{hasModelFile(state.tierState) === false ? 'Модель не скачана' : 'Модель не готова к работе'}</h3>
          <div class="panel-text" data-testid="model-error">
            <FailureText text={describeModelFailure(status.error, hasModelFile(state.tierState))} />
          </div>
          {state.model.failures > 1 ? (
            <p class="panel-note" data-testid="model-attempts">Попыток подряд: {state.model.failures}.</p>
          ) : null}
          {redownload ? (
            <p class="panel-text">Файл модели несколько раз подряд не открылся — возможно, он повреждён. Его можно скачать заново.</p>
          ) : null}
          <div class="panel-actions">
            <button type="button" class="btn btn-primary" data-action="retry-model" disabled={!!busy} aria-busy={busy === 'retry'}
              onClick={() => void controller.retryModel()}>
              {busy === 'retry' ? <span class="spinner spinner-small" aria-hidden="true" /> : <IconRefresh size={15} />}
              {busy === 'retry' ? ' Новая попытка…' : ' Повторить'}
            </button>
            {redownload ? (
              <button type="button" class="btn" data-action="redownload-model" disabled={!!blocked}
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
          <p class="panel-text">Новая версия скачается рядом с текущей; пока она скачивается, можно задавать вопросы.</p>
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
          <div class="panel-text"><FailureText text={state.saveError} after="Всё, что вы видите, осталось в окне." /></div>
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
      ? `Файл с разговорами записан более новой версией Вестриона (${problem.detail}), и эта версия не умеет его читать. Обновите программу.`
      : problem.kind === 'unreadable'
        ? `Файл с сохранёнными разговорами повреждён или записан в незнакомом виде.\n${problem.detail}`
        : describeFailure('прочитать сохранённые разговоры', problem.detail);
  return (
    <section class="model-panel surface-card tone-warning" role="alert" data-testid="storage-problem" data-kind={problem.kind}>
      <div class="panel-icon"><IconWarning /></div>
      <div class="panel-body">
        <h3>Сохранённые разговоры недоступны</h3>
        <div class="panel-text"><FailureText text={text} /></div>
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
