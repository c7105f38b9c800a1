// profile.json or settings.json that could not be read: nothing is written over it until the user
// has kept a copy of it next to it, or chosen to replace it.
import type { Controller, DocumentName, DocumentProblem } from '../core/controller';

const NAMES: Record<DocumentName, { file: string; what: string }> = {
  profile: { file: 'profile.json', what: 'Сохранённый профиль' },
  settings: { file: 'settings.json', what: 'Файл настроек' },
};

export function DocumentProblemPanel({ controller, name, problem }: { controller: Controller; name: DocumentName; problem: DocumentProblem | null }) {
  if (!problem) return null;
  const { file, what } = NAMES[name];
  if (problem.keptAt !== null || problem.replace) {
    return (
      <p class="form-warning" role="note" data-testid="document-problem" data-document={name} data-state="decided">
        {problem.keptAt
          ? `Копия прежнего файла сохранена: ${problem.keptAt}. При сохранении ${file} будет заменён тем, что указано здесь.`
          : `При сохранении ${file} будет заменён тем, что указано здесь.`}
      </p>
    );
  }
  const reason = problem.kind === 'unreadable' ? problem.detail : `Подробности: ${problem.detail}`;
  return (
    <div class="form-warning" role="alert" data-testid="document-problem" data-document={name} data-state="blocked">
      <p>
        {what} ({file}) не удалось прочитать. {reason}. Чтобы ничего не потерять, файл не будет перезаписан, пока вы не решите,
        что с ним делать.
      </p>
      <div class="panel-actions">
        <button type="button" class="btn btn-primary" data-action="keep-document" onClick={() => void controller.keepDocumentAside(name)}>
          Сохранить копию файла рядом
        </button>
        <button type="button" class="btn" onClick={() => void (name === 'profile' ? controller.loadProfile() : controller.loadSettings())}>
          Прочитать снова
        </button>
        <button type="button" class="btn btn-danger" data-action="replace-document" onClick={() =>
          controller.ask({
            title: 'Заменить файл без копии?',
            text: `Прежнее содержимое ${file} будет удалено без возможности восстановления.`,
            confirm: 'Заменить файл',
            danger: true,
            run: () => controller.replaceDocument(name),
          })
        }>
          Заменить без копии
        </button>
      </div>
    </div>
  );
}
