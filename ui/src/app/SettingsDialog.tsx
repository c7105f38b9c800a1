// Settings: which model to use (and the machine's figures behind the choice), answer length, and
// a word about the program.
import { useState } from 'preact/hooks';
// The program's one version number; the core's build reads the same field.
import { version } from '../../package.json';
import { SITE_HOST, type Controller, type UiState } from '../core/controller';
import { DEFAULT_SETTINGS, type AnswerLength, type ModelTierSetting, type Settings } from '../lib/documents';
import { Dialog } from './Dialog';
import { DocumentProblemPanel } from './DocumentProblem';
import { FailureText } from './FailureText';

const TIER_NAMES = { small: 'небольшая', medium: 'средняя' } as const;

export function SettingsDialog({ controller, state }: { controller: Controller; state: UiState }) {
  const [values, setValues] = useState<Settings>(() => state.settings?.values ?? DEFAULT_SETTINGS);
  const [saving, setSaving] = useState(false);
  const tier = state.tierState;
  const saved = state.settings?.values ?? DEFAULT_SETTINGS;
  const changeBlocked = controller.modelChangeBlockReason();
  const tierLocked = changeBlocked !== null;
  const blocked = controller.documentSaveBlock('settings');
  const save = async () => {
    setSaving(true);
    const ok = await controller.saveSettings(values);
    setSaving(false);
    if (ok) controller.closeDialog();
  };
  const downloaded = (t: 'small' | 'medium') =>
    tier ? ((t === 'small' ? tier.smallDownloaded : tier.mediumDownloaded) ? 'Уже скачана.' : 'Скачается после выбора.') : '';
  const tierOption = (value: ModelTierSetting, title: string, description: string, disabled = false) => (
    <label class={`choice${values.modelTier === value ? ' is-selected' : ''}${disabled || tierLocked ? ' is-disabled' : ''}`}>
      <input type="radio" name="modelTier" value={value} checked={values.modelTier === value} disabled={disabled || tierLocked}
        onChange={() => setValues({ ...values, modelTier: value })} />
      <span class="choice-text">
        <span class="choice-title">{title}</span>
        <span class="choice-desc">{description}</span>
      </span>
    </label>
  );
  const lengthOption = (value: AnswerLength, title: string) => (
    <label class={`pill${values.answerLength === value ? ' is-selected' : ''}`}>
      <input type="radio" name="answerLength" value={value} checked={values.answerLength === value}
        onChange={() => setValues({ ...values, answerLength: value })} />
      {title}
    </label>
  );
  const autoTier = tier ? (tier.ramGb >= 16 ? 'medium' : 'small') : null;
  return (
    <Dialog
      title="Настройки"
      testId="settings-dialog"
      wide
      onClose={() => controller.closeDialog()}
      footer={
        <>
          <button type="button" class="btn btn-ghost" onClick={() => controller.closeDialog()}>Отмена</button>
          <button type="button" class="btn btn-primary" data-action="save-settings" disabled={saving || blocked !== null || (tierLocked && values.modelTier !== saved.modelTier)}
            title={blocked ?? undefined}
            onClick={() => void save()}>
            {saving ? 'Сохранение…' : 'Сохранить'}
          </button>
        </>
      }
    >
      <section class="settings-section">
        <h3>Модель</h3>
        <p class="dialog-intro" data-testid="tier-facts">
          {tier
            ? `Память компьютера: ${tier.ramGb} ГБ. Сейчас используется ${TIER_NAMES[tier.current]} модель.`
            : 'Не удалось узнать объём памяти и состояние моделей.'}
        </p>
        {tierLocked ? <p class="form-warning" role="note">Модель сейчас менять нельзя. {changeBlocked}</p> : null}
        <div class="choices" role="radiogroup" aria-label="Модель">
          {tierOption('auto', 'Автоматически', autoTier
            ? `По объёму памяти — ${TIER_NAMES[autoTier]} (средняя выбирается от 16 ГБ).`
            : 'По объёму памяти: средняя модель выбирается от 16 ГБ.')}
          {tierOption('small', 'Небольшая модель', `Быстрее, нужно меньше памяти. ${downloaded('small')}`.trim())}
          {tierOption('medium', 'Средняя модель',
            tier && !tier.mediumAllowed
              ? 'Недоступна на этом компьютере.'
              : `Отвечает точнее, нужно от 16 ГБ памяти. ${downloaded('medium')}`.trim(),
            tier ? !tier.mediumAllowed : false)}
        </div>
        {values.modelTier !== saved.modelTier ? (
          <p class="dialog-hint">После сохранения модель перезагрузится; если выбранной модели ещё нет на компьютере, она скачается.</p>
        ) : null}
      </section>
      <section class="settings-section">
        <h3>Длина ответов</h3>
        <div class="pills" role="radiogroup" aria-label="Длина ответов">
          {lengthOption('short', 'Короткие')}
          {lengthOption('normal', 'Обычные')}
          {lengthOption('long', 'Подробные')}
        </div>
      </section>
      <section class="settings-section">
        <h3>О программе</h3>
        <p class="dialog-intro">
          Вестрион {version} — личный финансовый коуч. Модель работает на этом компьютере; профиль, настройки и разговоры хранятся только здесь.
        </p>
        <p>
          <a href={`https://${SITE_HOST}/`} class="text-link" data-action="site-link" onClick={(e) => {
            e.preventDefault();
            controller.openLink(`https://${SITE_HOST}/`);
          }}>Сайт Вестриона</a>
        </p>
      </section>
      <DocumentProblemPanel controller={controller} name="settings" problem={state.documentProblems.settings} />
      {state.settingsError ? <div class="form-error" role="alert"><FailureText text={state.settingsError} /></div> : null}
    </Dialog>
  );
}
