// The chat model's state as the page tracks it: the core's status plus what the page has seen of
// its history (repeated load failures), and what may be offered or sent in each state.

import { formatBytes } from './format';

export type ModelStatus =
  | { state: 'loading' }
  | { state: 'downloading'; downloaded: number; total: number; percent: number }
  | { state: 'ready' }
  | { state: 'failed'; error: string };

export interface TierState {
  current: 'small' | 'medium';
  auto: boolean;
  mediumAllowed: boolean;
  smallDownloaded: boolean;
  mediumDownloaded: boolean;
  ramGb: number;
}

export interface ModelTrack {
  /** null until the core has answered once. */
  status: ModelStatus | null;
  /** Failures in a row that came right after a load (not a download): the file is there but does not load. */
  loadFailures: number;
}

export const INITIAL_TRACK: ModelTrack = { status: null, loadFailures: 0 };

/** After this many load failures in a row the page also offers to download the model again. */
export const LOAD_FAILURES_BEFORE_REDOWNLOAD = 2;

export function isModelStatus(value: unknown): value is ModelStatus {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  switch (v.state) {
    case 'loading':
    case 'ready':
      return true;
    case 'downloading':
      return typeof v.downloaded === 'number' && typeof v.total === 'number' && typeof v.percent === 'number';
    case 'failed':
      return typeof v.error === 'string';
    default:
      return false;
  }
}

export function trackStatus(track: ModelTrack, status: ModelStatus): ModelTrack {
  let loadFailures = track.loadFailures;
  if (status.state === 'ready') loadFailures = 0;
  if (status.state === 'failed') {
    const before = track.status?.state;
    if (before === 'loading') loadFailures += 1;
    else if (before === 'downloading') loadFailures = 0;
  }
  return { status, loadFailures };
}

export function offersRedownload(track: ModelTrack): boolean {
  return track.status?.state === 'failed' && track.loadFailures >= LOAD_FAILURES_BEFORE_REDOWNLOAD;
}

export function isDownloading(track: ModelTrack): boolean {
  return track.status?.state === 'downloading';
}

/** One line for the status badge. */
export function statusLabel(status: ModelStatus | null): string {
  switch (status?.state) {
    case undefined:
      return 'Проверяем модель…';
    case 'loading':
      return 'Модель загружается';
    case 'downloading':
      return status.total > 0 ? `Скачивание модели · ${clampPercent(status.percent)} %` : 'Скачивание модели';
    case 'ready':
      return 'Модель готова';
    case 'failed':
      return 'Модель не загружена';
  }
}

export function clampPercent(p: number): number {
  return Math.max(0, Math.min(100, Math.round(p)));
}

/** "1,2 ГБ из 4,7 ГБ" or, when the server gave no length, "скачано 120 МБ". */
export function progressText(status: Extract<ModelStatus, { state: 'downloading' }>): string {
  if (status.total > 0) return `${formatBytes(status.downloaded)} из ${formatBytes(status.total)}`;
  return `скачано ${formatBytes(status.downloaded)}`;
}

/** Why sending is not possible right now, or null when it is. */
export function sendBlockReason(status: ModelStatus | null): string | null {
  switch (status?.state) {
    case 'ready':
      return null;
    case undefined:
      return 'Проверяем, готова ли модель…';
    case 'loading':
      return 'Модель загружается. Текст можно набирать — отправить его получится, когда модель будет готова.';
    case 'downloading':
      return 'Модель ещё скачивается. Текст можно набирать — отправить его получится после загрузки.';
    case 'failed':
      return 'Модель не загружена. Попробуйте загрузить её снова — кнопка выше.';
  }
}
