// The model's state as the core reports it, its tier, and what the user does with the model
// (another attempt, an update, a new download).

import { describeFailure } from '../lib/errors';
import { isModelStatus, trackStatus, type ModelStatus, type TierState } from '../lib/model';
import { Part } from './part';
import type { ModelAction, UiState } from './state';

export class ModelPart extends Part {
  private sawStatusEvent = false;

  /** Listens first: a status sent while the first answers are on their way must not be missed. */
  listen(): void {
    this.bridge.listen('model-status', ({ payload }) => {
      if (!isModelStatus(payload)) return;
      this.sawStatusEvent = true;
      this.applyStatus(payload);
    });
    this.bridge.listen('model-update-available', ({ payload }) => {
      if (typeof payload === 'string' && payload) this.set({ modelUpdate: payload, updateDismissed: false });
    });
  }

  /** Asks for the state and the update announcement that may have come before the page listened. */
  read(): void {
    this.bridge.invoke('get_model_status').then(
      (status) => {
        if (!this.sawStatusEvent && isModelStatus(status)) this.applyStatus(status);
      },
      (e) => this.set({ modelError: describeFailure('узнать состояние модели', e) }),
    );
    this.bridge.invoke('get_model_update').then(
      (text) => {
        if (typeof text === 'string' && text) this.set({ modelUpdate: text });
      },
      () => {},
    );
  }

  private applyStatus(status: ModelStatus): void {
    this.set((s) => {
      const model = trackStatus(s.model, status, this.now());
      const patch: Partial<UiState> = { model };
      if (status.state === 'ready') {
        patch.modelNotice = null;
        patch.modelError = null;
      }
      return patch;
    });
    if (status.state === 'ready' || status.state === 'failed') void this.refreshTierState();
  }

  async refreshTierState(): Promise<TierState | null> {
    try {
      const tier = (await this.bridge.invoke('get_model_tier_state')) as TierState;
      if (tier && typeof tier === 'object' && (tier.current === 'small' || tier.current === 'medium')) {
        this.set({ tierState: tier });
        return tier;
      }
    } catch {
      // The settings dialog says so when it has no figures to show.
    }
    return null;
  }

  async modelAction(action: ModelAction, steps: () => Promise<void>): Promise<void> {
    if (this.state.modelBusy) return;
    this.set({ modelBusy: action, modelError: null });
    try {
      await steps();
    } finally {
      this.set({ modelBusy: null });
    }
  }

  retryModel(): Promise<void> {
    return this.modelAction('retry', async () => {
      try {
        await this.bridge.invoke('retry_model_load');
      } catch (e) {
        this.set({ modelError: describeFailure('начать новую попытку', e, 'Попробуйте ещё раз.') });
      }
    });
  }

  /** Downloads the model anew beside the working one, which answers meanwhile; the new file takes
   *  its place once it is whole and verified, and is then loaded. */
  private replaceModel(action: 'update' | 'redownload'): Promise<void> {
    return this.modelAction(action, async () => {
      this.set({
        modelNotice: action === 'update'
          ? 'Скачивается новая версия модели. Пока она скачивается, можно задавать вопросы.'
          : 'Модель скачивается заново.',
      });
      try {
        await this.bridge.invoke('update_model');
      } catch (e) {
        this.set({ modelError: describeFailure(action === 'update' ? 'обновить модель' : 'удалить файлы модели', e, 'Попробуйте ещё раз.') });
        return;
      }
      this.set({
        modelUpdate: null,
        modelNotice: action === 'update' ? 'Новая версия модели скачана и загружается.' : 'Модель скачана заново и загружается.',
      });
      // update_model starts the load of the new file itself; asking again is harmless.
      try {
        await this.bridge.invoke('retry_model_load');
      } catch (e) {
        this.set({ modelError: describeFailure('начать скачивание модели', e, 'Нажмите «Повторить».') });
      }
    });
  }

  /** Why the model may not be replaced, reloaded or switched now, or null. */
  modelChangeBlockReason(): string | null {
    const s = this.state;
    if (s.model.status?.state === 'downloading') return 'Дождитесь, пока модель скачается.';
    if (s.generation) return 'Дождитесь окончания ответа или остановите его.';
    if (s.modelBusy) return 'Подождите, предыдущее действие с моделью ещё выполняется.';
    return null;
  }

  confirmUpdate(): void {
    if (this.modelChangeBlockReason()) return;
    this.set({
      confirm: {
        title: 'Обновить модель?',
        text: 'Новая версия скачается рядом с текущей и заменит её, когда будет скачана целиком и проверена. Пока она скачивается, текущая модель отвечает на вопросы.',
        confirm: 'Обновить',
        run: () => void this.replaceModel('update'),
      },
    });
  }

  confirmRedownload(): void {
    if (this.modelChangeBlockReason()) return;
    this.set({
      confirm: {
        title: 'Скачать модель заново?',
        text: 'Файл модели, который не загружается, будет удалён и скачан ещё раз.',
        confirm: 'Скачать заново',
        run: () => void this.replaceModel('redownload'),
      },
    });
  }

  dismissUpdate(): void {
    this.set({ updateDismissed: true });
  }
}
