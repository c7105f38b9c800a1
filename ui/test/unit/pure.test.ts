// The small pure helpers: numbers and words, links, error sentences, stored documents, model state.
import { describe, expect, it } from 'vitest';
import { parseProfile, parseSettings, serializeProfile, serializeSettings } from '../../src/lib/documents';
import { formatBytes, plural } from '../../src/lib/format';
import { routeLink } from '../../src/lib/links';
import {
  INITIAL_TRACK, downloadEstimate, estimateText, isModelStatus, offersRedownload, progressText, sendBlockReason, timeLeftText, trackStatus,
  type ModelStatus, type ModelTrack,
} from '../../src/lib/model';

describe('formatBytes', () => {
  it.each([
    [0, '0,0 МБ'],
    [512 * 1024, '0,5 МБ'],
    [9.5 * 1024 * 1024, '9,5 МБ'],
    [120 * 1024 * 1024, '120 МБ'],
    [1023 * 1024 * 1024, '1023 МБ'],
    [1024 ** 3, '1,0 ГБ'],
    [4.7 * 1024 ** 3, '4,7 ГБ'],
    [-1, '0 МБ'],
  ])('%d → %s', (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});

describe('plural', () => {
  it.each([
    [1, 'сообщение'], [2, 'сообщения'], [4, 'сообщения'], [5, 'сообщений'], [11, 'сообщений'],
    [12, 'сообщений'], [21, 'сообщение'], [22, 'сообщения'], [111, 'сообщений'], [0, 'сообщений'],
  ])('%d %s', (n, word) => expect(plural(n, 'сообщение', 'сообщения', 'сообщений')).toBe(word));
});

describe('routeLink', () => {
  it.each([
    ['https://quorvex.ru/help', 'open_url'],
    ['https://www.quorvex.ru/', 'open_url'],
    ['mailto:help@quorvex.ru', 'open_url'],
    ['https://quorvex.ru.evil.example/', 'open_external_url'],
    ['https://quorvex.ru', 'open_external_url'],
    ['http://quorvex.ru/', 'open_external_url'],
    ['HTTPS://example.org/', 'open_external_url'],
    ['https://example.org/', 'open_external_url'],
    ['javascript:alert(1)', null],
    ['ftp://example.org/', null],
    ['/relative', null],
    ['', null],
  ])('%s → %s', (url, command) => expect(routeLink(url, 'quorvex.ru').command).toBe(command));
});

describe('stored documents', () => {
  it('keeps keys of others in the profile and settings', () => {
    const profile = parseProfile('{"fullName":"Анна","age":31,"goal":5}');
    expect(profile.values).toEqual({ fullName: 'Анна', goal: '', situation: '' });
    expect(JSON.parse(serializeProfile(profile, { fullName: 'Анна П.', goal: 'Подушка', situation: 'Ипотека' }))).toEqual({
      fullName: 'Анна П.', age: 31, goal: 'Подушка', situation: 'Ипотека',
    });
    const settings = parseSettings('{"theme":"sepia","modelTier":"medium"}');
    expect(settings.values).toEqual({ modelTier: 'medium', answerLength: 'normal' });
    expect(JSON.parse(serializeSettings(settings, { modelTier: 'auto', answerLength: 'long' }))).toEqual({
      theme: 'sepia', modelTier: 'auto', answerLength: 'long',
    });
  });

  it.each([
    ['', 'auto', false],
    ['{"modelTier":"small"}', 'small', false],
    ['{"modelTier":"SMALL"}', 'auto', false],
    ['{"modelTier":7}', 'auto', false],
    ['not json', 'auto', true],
    ['[1,2]', 'auto', true],
  ])('settings %j read as tier %s', (text, tier, unreadable) => {
    const doc = parseSettings(text);
    expect(doc.values.modelTier).toBe(tier);
    expect(doc.unreadable).toBe(unreadable);
  });
});

describe('model state', () => {
  const loading: ModelStatus = { state: 'loading' };
  const failed: ModelStatus = { state: 'failed', error: 'llama: bad file' };
  const downloading: ModelStatus = { state: 'downloading', downloaded: 1, total: 2, percent: 50 };

  it('offers a new download only after loads fail again and again', () => {
    let track = trackStatus(INITIAL_TRACK, failed);
    expect(offersRedownload(track)).toBe(false);
    track = trackStatus(trackStatus(track, loading), failed);
    expect(track.loadFailures).toBe(1);
    expect(offersRedownload(track)).toBe(false);
    track = trackStatus(trackStatus(track, loading), failed);
    expect(offersRedownload(track)).toBe(true);
    // A download that fails is no reason to download again.
    track = trackStatus(trackStatus(track, downloading), failed);
    expect(offersRedownload(track)).toBe(false);
    track = trackStatus(trackStatus(trackStatus(track, loading), failed), loading);
    track = trackStatus(track, { state: 'ready' });
    expect(track.loadFailures).toBe(0);
  });

  it.each([
    [{ state: 'loading' }, true],
    [{ state: 'ready' }, true],
    [{ state: 'downloading', downloaded: 1, total: 0, percent: 0 }, true],
    [{ state: 'downloading', downloaded: '1' }, false],
    [{ state: 'failed' }, false],
    [{ state: 'failed', error: 'x' }, true],
    [{ state: 'other' }, false],
    [null, false],
    ['ready', false],
  ])('%j is a status: %s', (value, ok) => expect(isModelStatus(value)).toBe(ok));

  it('says why nothing can be sent until the model is ready', () => {
    expect(sendBlockReason({ state: 'ready' })).toBeNull();
    for (const s of [null, loading, downloading, failed] as (ModelStatus | null)[]) expect(sendBlockReason(s)).toMatch(/[А-Я]/);
  });

  it('does not offer a new download when the server cannot be reached', () => {
    const offline: ModelStatus = { state: 'failed', error: "GET http://127.0.0.1:1/model-manifest.json: Couldn't connect to server" };
    let track = trackStatus(INITIAL_TRACK, offline);
    for (let i = 0; i < 3; i++) track = trackStatus(trackStatus(track, loading), offline);
    expect(offersRedownload(track)).toBe(false);
    expect(track.failures).toBe(4);
    expect(trackStatus(track, { state: 'ready' }).failures).toBe(0);
  });

  describe('download speed and time left', () => {
    const MB = 1024 * 1024;
    const step = (track: ModelTrack, ms: number, downloaded: number, total = 1000 * MB) =>
      trackStatus(track, { state: 'downloading', downloaded, total, percent: (downloaded / total) * 100 }, ms);

    it('measures from the progress events, over the recent past', () => {
      let track = step(INITIAL_TRACK, 0, 0);
      expect(downloadEstimate(track)).toBeNull();
      track = step(track, 500, 8 * MB);
      expect(downloadEstimate(track)).toBeNull(); // less than a second says little
      track = step(track, 2000, 20 * MB);
      expect(downloadEstimate(track)).toEqual({ bytesPerSecond: 10 * MB, secondsLeft: 98 });
      expect(estimateText(downloadEstimate(track)!)).toBe('10 МБ/с · осталось около 2 мин');
      // The line slows down: after the window, only the recent pace counts.
      for (let t = 3000, b = 20 * MB; t <= 40_000; t += 1000) track = step(track, t, (b += MB));
      expect(downloadEstimate(track)!.bytesPerSecond).toBeCloseTo(MB, -3);
    });

    it('keeps a speed when the steps are further apart than the window', () => {
      let track = step(INITIAL_TRACK, 0, 0);
      track = step(track, 80_000, 8 * MB);
      expect(downloadEstimate(track)!.bytesPerSecond).toBeCloseTo((8 * MB) / 80, 0);
    });

    it('starts afresh when a download starts again, and says only the speed without a total', () => {
      let track = step(step(INITIAL_TRACK, 0, 0), 2000, 40 * MB);
      track = step(track, 3000, 0);
      expect(downloadEstimate(track)).toBeNull();
      track = trackStatus(track, { state: 'downloading', downloaded: 3 * MB, total: 0, percent: 0 }, 4000);
      expect(estimateText(downloadEstimate(track)!)).toBe('3,0 МБ/с');
      expect(downloadEstimate(trackStatus(track, { state: 'loading' }, 5000))).toBeNull();
    });

    it.each([
      [12, 'осталось меньше минуты'],
      [90, 'осталось около 2 мин'],
      [59 * 60, 'осталось около 59 мин'],
      [3600, 'осталось около 1 ч'],
      [2 * 3600 + 25 * 60, 'осталось около 2 ч 25 мин'],
    ])('%d s: %s', (seconds, text) => expect(timeLeftText(seconds)).toBe(text));
  });

  it('writes download progress with or without a known length', () => {
    expect(progressText({ state: 'downloading', downloaded: 1.2 * 1024 ** 3, total: 4.7 * 1024 ** 3, percent: 25 })).toBe('1,2 ГБ из 4,7 ГБ');
    expect(progressText({ state: 'downloading', downloaded: 300 * 1024 * 1024, total: 0, percent: 0 })).toBe('скачано 300 МБ');
  });
});
