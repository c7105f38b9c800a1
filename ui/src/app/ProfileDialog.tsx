// The user's profile: the coach takes it into account in every answer.
import { useState } from 'preact/hooks';
import type { Controller, UiState } from '../core/controller';
import { DEFAULT_PROFILE, type Profile } from '../lib/documents';
import { Dialog } from './Dialog';
import { DocumentProblemPanel } from './DocumentProblem';
import { FailureText } from './FailureText';

export function ProfileDialog({ controller, state }: { controller: Controller; state: UiState }) {
  const [values, setValues] = useState<Profile>(() => state.profile?.values ?? DEFAULT_PROFILE);
  const [saving, setSaving] = useState(false);
  const blocked = controller.documentSaveBlock('profile');
  const field = (key: keyof Profile) => (e: Event) => setValues({ ...values, [key]: (e.target as HTMLInputElement).value });
  const save = async () => {
    setSaving(true);
    const ok = await controller.saveProfile(values);
    setSaving(false);
    if (ok) controller.closeDialog();
  };
  return (
    <Dialog
      title="Профиль"
      testId="profile-dialog"
      onClose={() => controller.closeDialog()}
      footer={
        <>
          <button type="button" class="btn btn-ghost" onClick={() => controller.closeDialog()}>Отмена</button>
          <button type="button" class="btn btn-primary" data-action="save-profile" disabled={saving || blocked !== null}
            title={blocked ?? undefined} onClick={() => void save()}>
            {saving ? 'Сохранение…' : 'Сохранить'}
          </button>
        </>
      }
    >
      <p class="dialog-intro">
        Профиль учитывается в каждом ответе. Он хранится только на этом компьютере; любое поле можно оставить пустым.
      </p>
      <DocumentProblemPanel controller={controller} name="profile" problem={state.documentProblems.profile} />
      <form class="form" onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}>
        <label class="field">
          <span class="field-label">Как к вам обращаться</span>
          <input name="fullName" type="text" value={values.fullName} maxLength={200} autoComplete="name" onInput={field('fullName')} />
        </label>
        <label class="field">
          <span class="field-label">Финансовая цель</span>
          <textarea name="goal" rows={3} value={values.goal} maxLength={2000}
            placeholder="Например: накопить подушку безопасности на полгода жизни" onInput={field('goal')} />
        </label>
        <label class="field">
          <span class="field-label">Финансовая ситуация</span>
          <textarea name="situation" rows={4} value={values.situation} maxLength={4000}
            placeholder="Например: доход 90 000 ₽ в месяц, ипотека, двое детей" onInput={field('situation')} />
        </label>
      </form>
      {state.profileError ? <div class="form-error" role="alert"><FailureText text={state.profileError} /></div> : null}
    </Dialog>
  );
}
