// The chat model's state as the page tracks it: the core's status plus what the page has seen of
// its history (repeated load failures), and what may be offered or sent in each state.

import { classifyError, type FailureKind } from './errors';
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
  /** Failures in a row of any kind, so a retry that fails again can say so. */
  failures: number;
  /** Recent download progress as [ms, bytes], oldest first: the speed is measured over these. */
  samples: [number, number][];
}

export const INITIAL_TRACK: ModelTrack = { status: null, loadFailures: 0, failures: 0, samples: [] };

/** Kinds of load failure that a fresh copy of the file may mend. */
const OPENING_FAILURES = new Set<FailureKind>(['unreadable', 'unknown']);

/** The speed of a download is measured over this much of its recent past. */
export const RATE_WINDOW_MS = 20_000;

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

export function trackStatus(track: ModelTrack, status: ModelStatus, now = 0): ModelTrack {
  let loadFailures = track.loadFailures;
  const failures = status.state === 'failed' ? track.failures + 1 : status.state === 'ready' ? 0 : track.failures;
  if (status.state === 'ready') loadFailures = 0;
  if (status.state === 'failed') {
    const before = track.status?.state;
    // Only a file that is there and will not open is a reason to fetch it again; a server that
    // cannot be reached or a full disk fails in the same state and would only fail again.
    if (before === 'loading' && OPENING_FAILURES.has(classifyError(status.error).kind)) loadFailures += 1;
    else if (before === 'downloading') loadFailures = 0;
  }
  return { status, loadFailures, failures, samples: nextSamples(track, status, now) };
}

function nextSamples(track: ModelTrack, status: ModelStatus, now: number): [number, number][] {
  if (status.state !== 'downloading') return [];
  const kept = track.status?.state === 'downloading' ? track.samples : [];
  const last = kept[kept.length - 1];
  // A download that starts again (a retry, the next file) measures afresh.
  if (last && status.downloaded < last[1]) return [[now, status.downloaded]];
  const recent = kept.filter(([t]) => now - t <= RATE_WINDOW_MS);
  // Progress comes in steps of several megabytes, which on a slow line are further apart than the
  // window: the step before the last always stays, so there is a speed once two have come.
  const from = recent.length === 0 && last ? [last] : recent;
  return [...from, [now, status.downloaded]];
}

export interface DownloadEstimate {
  bytesPerSecond: number;
  /** null when the total is unknown. */
  secondsLeft: number | null;
}

/** The download's speed and time left, once two progress steps at least a second apart have come. */
export function downloadEstimate(track: ModelTrack): DownloadEstimate | null {
  const status = track.status;
  if (status?.state !== 'downloading' || track.samples.length < 2) return null;
  const [t0, b0] = track.samples[0];
  const [t1, b1] = track.samples[track.samples.length - 1];
  if (t1 - t0 < 1000 || b1 <= b0) return null;
  const bytesPerSecond = ((b1 - b0) * 1000) / (t1 - t0);
  const secondsLeft = status.total > 0 ? Math.max(0, (status.total - status.downloaded) / bytesPerSecond) : null;
  return { bytesPerSecond, secondsLeft };
}

/** "5,2 МБ/с · осталось около 3 мин" */
export function estimateText(estimate: DownloadEstimate): string {
  const speed = `${formatBytes(estimate.bytesPerSecond)}/с`;
  if (estimate.secondsLeft === null) return speed;
  return `${speed} · ${timeLeftText(estimate.secondsLeft)}`;
}

export function timeLeftText(seconds: number): string {
  if (seconds < 60) return 'осталось меньше минуты';
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `осталось около ${minutes} мин`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `осталось около ${hours} ч` : `осталось около ${hours} ч ${rest} мин`;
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
      return 'Проверка модели…';
    case 'loading':
      return 'Модель загружается';
    case 'downloading':
      return status.total > 0 ? `Скачивание модели · ${clampPercent(status.percent)} %` : 'Скачивание модели';
    case 'ready':
      return 'Модель готова';
    case 'failed':
      return 'Модель не готова';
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
      return 'Идёт проверка модели…';
    case 'loading':
      return 'Модель загружается. Текст можно набирать — отправить его получится, когда модель будет готова.';
    case 'downloading':
      return 'Модель ещё скачивается. Текст можно набирать — отправить его получится, когда модель будет готова.';
    case 'failed':
      return 'Модель не готова к работе: что случилось и что делать, сказано выше.';
  }
}
