// The small pure helpers: numbers and words, links, error sentences, stored documents, model state.
import { describe, expect, it } from 'vitest';
import { parseProfile, parseSettings, serializeProfile, serializeSettings } from '../../src/lib/documents';
import { describeFailure, errorText } from '../../src/lib/errors';
import { formatBytes, plural } from '../../src/lib/format';
import { routeLink } from '../../src/lib/links';
import { INITIAL_TRACK, isModelStatus, offersRedownload, progressText, sendBlockReason, trackStatus, type ModelStatus } from '../../src/lib/model';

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

describe('describeFailure', () => {
  it.each([
    ['URL не разрешён', 'открыть ссылку', /только адреса http, https и mailto/],
    ['модель была выгружена во время генерации', 'получить ответ', /Модель была выгружена во время ответа/],
    ['внутренняя ошибка модели, перезапустите приложение', 'обновить модель', /^Внутренняя ошибка модели\. Перезапустите приложение\.$/],
    ['poisoned lock: another task failed inside', 'получить ответ', /Перезапустите приложение/],
    ['Command generate not found', 'получить ответ', /^Не удалось получить ответ: эта возможность недоступна/],
    ['не удалось синтезировать речь: нет голоса', 'озвучить ответ', /^Не удалось синтезировать речь: нет голоса\.$/],
    ['нет текста для озвучки', 'озвучить ответ', /нет текста, который можно озвучить/],
    ['write(/x/conversations.json.tmp): No space left on device', 'сохранить разговоры', /^Не удалось сохранить разговоры\. Подробности: write\(.*device\.$/],
    ['GET http://127.0.0.1:8765/tts.onnx: Couldn\'t connect to server', 'подготовить голос', /server\.$/],
    ['rename failed.', 'сохранить профиль', /failed\.$/],
    ['', 'сохранить профиль', /^Не удалось сохранить профиль\.$/],
  ])('%j while trying to %s', (error, what, expected) => expect(describeFailure(what, error)).toMatch(expected));

  it('reads the text of anything a call rejects with', () => {
    expect(errorText('текст')).toBe('текст');
    expect(errorText(new Error('boom'))).toBe('boom');
    expect(errorText({ a: 1 })).toBe('{"a":1}');
  });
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

  it('writes download progress with or without a known length', () => {
    expect(progressText({ state: 'downloading', downloaded: 1.2 * 1024 ** 3, total: 4.7 * 1024 ** 3, percent: 25 })).toBe('1,2 ГБ из 4,7 ГБ');
    expect(progressText({ state: 'downloading', downloaded: 300 * 1024 * 1024, total: 0, percent: 0 })).toBe('скачано 300 МБ');
  });
});
