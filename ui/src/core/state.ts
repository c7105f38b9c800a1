// The page's state, one store shared by every part of the controller (core/controller.ts): what
// each part keeps there, and the shapes the components read.

import type { AssistantId } from '../lib/assistants';
import type { Conversation } from '../lib/conversations';
import type { Profile, Settings, StoredDocument } from '../lib/documents';
import { INITIAL_TRACK, type ModelTrack, type TierState } from '../lib/model';

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface Toast {
  id: number;
  text: string;
  tone: 'info' | 'error';
  action?: ToastAction;
}

export interface StorageProblem {
  kind: 'unreadable' | 'newer' | 'load-failed';
  detail: string;
  /** The document's text as read, so that the user can keep a copy; null when it could not be read. */
  raw: string | null;
}

/**
 * profile.json or settings.json that the page could not read. Nothing is written over it until the
 * user has kept a copy aside (`keptAt`) or chosen to replace it (`replace`).
 */
export interface DocumentProblem {
  kind: 'unreadable' | 'load-failed';
  detail: string;
  keptAt: string | null;
  replace: boolean;
}

export type DocumentName = 'profile' | 'settings';

export interface ConfirmRequest {
  title: string;
  text: string;
  confirm: string;
  danger?: boolean;
  run: () => void;
}

export type ModelAction = 'retry' | 'update' | 'redownload' | 'reload';

export interface UiState {
  model: ModelTrack;
  tierState: TierState | null;
  modelUpdate: string | null;
  updateDismissed: boolean;
  /** A model action in flight, so its buttons wait. */
  modelBusy: ModelAction | null;
  modelNotice: string | null;
  modelError: string | null;

  conversations: Conversation[];
  /** null: the new, not yet started conversation. */
  activeId: string | null;
  newAssistant: AssistantId;
  storage: { phase: 'loading' | 'ready' | 'blocked'; problem: StorageProblem | null; dismissed: boolean };
  saveError: string | null;

  generation: { conversationId: string; messageId: string; stopping: boolean } | null;
  editing: { conversationId: string; messageId: string } | null;
  speech: { messageId: string | null; phase: 'idle' | 'preparing' | 'playing' };

  profile: StoredDocument<Profile> | null;
  profileError: string | null;
  settings: StoredDocument<Settings> | null;
  settingsError: string | null;
  documentProblems: Record<DocumentName, DocumentProblem | null>;

  dialog: 'profile' | 'settings' | null;
  confirm: ConfirmRequest | null;
  toasts: Toast[];
  sidebarOpen: boolean;
}

export const initialState: UiState = {
  model: INITIAL_TRACK,
  tierState: null,
  modelUpdate: null,
  updateDismissed: false,
  modelBusy: null,
  modelNotice: null,
  modelError: null,
  conversations: [],
  activeId: null,
  newAssistant: '',
  storage: { phase: 'loading', problem: null, dismissed: false },
  saveError: null,
  generation: null,
  editing: null,
  speech: { messageId: null, phase: 'idle' },
  profile: null,
  profileError: null,
  settings: null,
  settingsError: null,
  documentProblems: { profile: null, settings: null },
  dialog: null,
  confirm: null,
  toasts: [],
  sidebarOpen: false,
};
