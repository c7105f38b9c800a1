// profile.json and settings.json: read, shown in their dialogs, saved; a file the page could not
// read is kept until the user has copied it aside or chosen to replace it. A change of the
// model's tier reloads the model.

import {
  parseProfile,
  parseSettings,
  serializeProfile,
  serializeSettings,
  type Profile,
  type Settings,
} from '../lib/documents';
import { describeFailure, errorText } from '../lib/errors';
import { Part } from './part';
import type { DocumentName, DocumentProblem } from './state';

export class Documents extends Part {
  async loadProfile(): Promise<void> {
    try {
      const text = await this.bridge.invoke('load_profile');
      const profile = parseProfile(typeof text === 'string' ? text : '');
      this.set({ profile, profileError: null });
      this.setDocumentProblem('profile', profile.unreadable ? unreadableObject() : null);
    } catch (e) {
      this.set({ profile: null, profileError: null });
      this.setDocumentProblem('profile', { kind: 'load-failed', detail: errorText(e), keptAt: null, replace: false });
    }
  }

  private setDocumentProblem(name: DocumentName, problem: DocumentProblem | null): void {
    this.set((s) => ({ documentProblems: { ...s.documentProblems, [name]: problem } }));
  }

  /** Why the document may not be saved now, or null. */
  documentSaveBlock(name: DocumentName): string | null {
    const problem = this.state.documentProblems[name];
    if (problem && !problem.keptAt && !problem.replace) {
      return 'Сначала решите, что делать с прежним файлом: сохраните его копию или замените его.';
    }
    if (!problem && !(name === 'profile' ? this.state.profile : this.state.settings)) {
      return name === 'profile' ? 'Профиль ещё загружается.' : 'Настройки ещё загружаются.';
    }
    return null;
  }

  /** Copies the unreadable file next to itself, so that replacing it loses nothing. */
  async keepDocumentAside(name: DocumentName): Promise<void> {
    try {
      const path = await this.bridge.invoke('keep_document_copy', { document: name });
      const problem = this.state.documentProblems[name];
      if (problem) this.setDocumentProblem(name, { ...problem, keptAt: typeof path === 'string' ? path : '' });
    } catch (e) {
      this.parts.notices.toast(`${describeFailure('сохранить копию файла', e)}`, 'error');
    }
  }

  /** The user chose to replace the unreadable file without a copy. */
  replaceDocument(name: DocumentName): void {
    const problem = this.state.documentProblems[name];
    if (problem) this.setDocumentProblem(name, { ...problem, replace: true });
  }

  async saveProfile(values: Profile): Promise<boolean> {
    const blocked = this.documentSaveBlock('profile');
    if (blocked) {
      this.set({ profileError: blocked });
      return false;
    }
    const doc = this.state.profile ?? parseProfile('');
    const data = serializeProfile(doc, values);
    try {
      await this.bridge.invoke('save_profile', { data });
    } catch (e) {
      this.set({ profileError: describeFailure('сохранить профиль', e, 'Введённое осталось в форме — попробуйте ещё раз.') });
      return false;
    }
    this.set({ profile: parseProfile(data), profileError: null });
    this.setDocumentProblem('profile', null);
    this.parts.notices.toast('Профиль сохранён.', 'info');
    return true;
  }

  async loadSettings(): Promise<void> {
    try {
      const text = await this.bridge.invoke('load_settings');
      const settings = parseSettings(typeof text === 'string' ? text : '');
      this.set({ settings, settingsError: null });
      this.setDocumentProblem('settings', settings.unreadable ? unreadableObject() : null);
    } catch (e) {
      this.set({ settings: null, settingsError: null });
      this.setDocumentProblem('settings', { kind: 'load-failed', detail: errorText(e), keptAt: null, replace: false });
    }
  }

  /** Saves the settings; a change of the model's tier then reloads the model when the tier in force changed. */
  async saveSettings(values: Settings): Promise<boolean> {
    const blocked = this.documentSaveBlock('settings');
    if (blocked) {
      this.set({ settingsError: blocked });
      return false;
    }
    const doc = this.state.settings ?? parseSettings('');
    const tierChanged = doc.values.modelTier !== values.modelTier;
    if (tierChanged && this.parts.model.modelChangeBlockReason()) {
      this.set({ settingsError: `Модель сейчас менять нельзя. ${this.parts.model.modelChangeBlockReason()}` });
      return false;
    }
    const before = this.state.tierState?.current ?? null;
    const data = serializeSettings(doc, values);
    try {
      await this.bridge.invoke('save_settings', { data });
    } catch (e) {
      this.set({ settingsError: describeFailure('сохранить настройки', e, 'Попробуйте ещё раз.') });
      return false;
    }
    this.set({ settings: parseSettings(data), settingsError: null });
    this.setDocumentProblem('settings', null);
    if (!tierChanged) {
      this.parts.notices.toast('Настройки сохранены.', 'info');
      return true;
    }
    const after = await this.parts.model.refreshTierState();
    if (after && before && after.current === before) {
      this.parts.notices.toast('Настройки сохранены. Модель остаётся прежней.', 'info');
      return true;
    }
    await this.parts.model.modelAction('reload', async () => {
      try {
        await this.bridge.invoke('reload_model');
        const missing = after && !(after.current === 'medium' ? after.mediumDownloaded : after.smallDownloaded);
        this.set({
          modelNotice: missing
            ? 'Настройки сохранены. Выбранная модель скачивается — это может занять время.'
            : 'Настройки сохранены. Модель перезагружается.',
        });
      } catch (e) {
        this.set({ modelError: describeFailure('перезагрузить модель', e, 'Настройки сохранены; перезапустите программу, чтобы они вступили в силу.') });
      }
    });
    return true;
  }

  openDialog(dialog: 'profile' | 'settings'): void {
    this.set({ dialog, sidebarOpen: false, profileError: null, settingsError: this.state.settings ? null : this.state.settingsError });
    if (dialog === 'settings') void this.parts.model.refreshTierState();
    // A file that could not be read stays as the panel shows it until the user reads it again.
    if (dialog === 'profile' && !this.state.profile && !this.state.documentProblems.profile) void this.loadProfile();
    if (dialog === 'settings' && !this.state.settings && !this.state.documentProblems.settings) void this.loadSettings();
  }

  closeDialog(): void {
    this.set({ dialog: null });
  }
}

function unreadableObject(): DocumentProblem {
  return { kind: 'unreadable', detail: 'в файле не объект JSON', keptAt: null, replace: false };
}
