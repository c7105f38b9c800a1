// The failure texts the person reads: each kind of the core's error texts becomes a plain Russian
// sentence saying what happened and what to do, with the original text behind "Подробнее"; a text
// of no known kind comes under a general sentence, never alone.
import { describe, expect, it } from 'vitest';
import { classifyError, describeFailure, describeModelFailure, errorText, failureParts, type FailureKind } from '../../src/lib/errors';

const URL = 'http://127.0.0.1:8765/model-s.gguf';
const DIGEST_A = '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08';
const DIGEST_B = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';

// The texts as the core writes them (curl's words, file operations with their paths, the three
// downloads' own Russian), each with the kind it belongs to and words its sentence must carry.
const CASES: [string, FailureKind, RegExp][] = [
  [`GET ${URL}: Failed to connect to 127.0.0.1 port 8765 after 0 ms: Couldn't connect to server`, 'no-connection', /нет связи с сервером.*Проверьте подключение к сети/],
  [`GET ${URL}: Could not resolve host: models.example`, 'no-connection', /нет связи с сервером/],
  [`GET ${URL}: Operation timed out after 30000 milliseconds with no data received`, 'no-connection', /нет связи/],
  ['read body: Recv failure: Connection reset by peer', 'no-connection', /нет связи/],
  [`GET ${URL}: SSL certificate problem: unable to get local issuer certificate`, 'no-connection', /нет связи/],
  [`GET ${URL}: The requested URL returned error: 503`, 'server-error', /ответил ошибкой 503.*подождите/],
  [`GET ${URL}: The requested URL returned error: 404`, 'server-error', /не отдал файл \(ошибка 404\).*обновите программу/],
  [`контрольная сумма ${URL} не сошлась (ожидался ${DIGEST_A}, получен ${DIGEST_B})`, 'checksum', /повреждён.*скачается заново/],
  [`контрольная сумма не сошлась (ожидался ${DIGEST_A}, получен ${DIGEST_B}) — файл повреждён`, 'checksum', /повреждён/],
  [`контрольная сумма embed-модели не сошлась (ожидался ${DIGEST_A}, получен ${DIGEST_B})`, 'checksum', /повреждён/],
  [`загрузка ${URL} оборвалась: 100 из 4096 байт`, 'short-body', /скачивание прервалось/],
  ['загрузка оборвалась: получено 100 из 4096 байт (VPN/прокси?)', 'short-body', /скачивание прервалось/],
  ['загрузка embed-модели оборвалась: 100 из 4096 байт', 'short-body', /скачивание прервалось/],
  ['read body: transfer closed with 3996 bytes remaining to read', 'short-body', /скачивание прервалось/],
  ['write(/home/u/.local/share/vestrion/model-s.gguf.part): No space left on device', 'no-space', /закончилось место.*Освободите место/],
  ['write(/home/u/.local/share/vestrion/conversations.json.tmp): No space left on device (os error 28)', 'no-space', /закончилось место/],
  ['create(/home/u/.local/share/vestrion/model-s.gguf.part): Permission denied', 'no-permission', /нет доступа к папке.*права/],
  ['create_dir_all(/home/u/.local/share/vestrion): Read-only file system', 'no-permission', /нет доступа/],
  ['rename(/a.tmp -> /a): Operation not permitted (os error 1)', 'no-permission', /нет доступа/],
  ['load_from_file(/home/u/.local/share/vestrion/model-s.gguf): not a GGUF file', 'unreadable', /повреждён или записан в незнакомом виде/],
  ['файл не является корректным JSON', 'unreadable', /повреждён или записан в незнакомом виде/],
  ['не удалось загрузить TTS-модель: GET http://127.0.0.1:1/tts.onnx: Couldn\'t connect to server', 'no-connection', /нет связи/],
  ['не удалось синтезировать речь: ошибка ONNX', 'unknown', /^Не удалось озвучить ответ\.$/],
  ['something nobody foresaw', 'unknown', /^Не удалось озвучить ответ\.$/],
];

describe('the failure table', () => {
  it.each(CASES)('%s is %s', (text, kind, sentence) => {
    expect(classifyError(text).kind).toBe(kind);
    const { sentence: shown, detail } = failureParts(describeFailure('озвучить ответ', text));
    expect(shown).toMatch(sentence);
    // What the person reads first is plain Russian: no curl English, paths, addresses or digests.
    expect(shown).not.toMatch(/[A-Za-z]{3,}|\/|[0-9a-f]{16}/);
    // The original stays one click away, whole.
    expect(detail).toBe(text);
  });

  it('reads the code of a server error', () => {
    expect(classifyError('GET x: The requested URL returned error: 502')).toEqual({ kind: 'server-error', code: 502 });
  });

  it('puts the caller\'s next step after the sentence, not among the details', () => {
    const text = describeFailure('сохранить профиль', 'write(/p.tmp): No space left on device', 'Введённое осталось в форме — попробуйте ещё раз.');
    expect(failureParts(text)).toEqual({
      sentence: 'Не удалось сохранить профиль: на диске закончилось место. Освободите место. Введённое осталось в форме — попробуйте ещё раз.',
      detail: 'write(/p.tmp): No space left on device',
    });
  });

  it.each([
    ['URL не разрешён', /^Эту ссылку открыть нельзя: программа открывает только адреса http, https и mailto\.$/, null],
    ['модель была выгружена во время генерации', /^Модель была выгружена во время ответа/, null],
    ['внутренняя ошибка модели, перезапустите приложение', /^Внутренняя ошибка модели\. Перезапустите программу\.$/, null],
    ['poisoned lock: another task failed inside', /Перезапустите программу/, null],
    ['Command generate not found', /^Не удалось озвучить ответ: в этой версии программы такой возможности нет\.$/, 'Command generate not found'],
    ['нет текста для озвучки', /^В этом ответе нет текста, который можно озвучить\.$/, null],
    ['', /^Не удалось озвучить ответ\.$/, null],
  ])('%j has a sentence of its own', (text, sentence, detail) => {
    const parts = failureParts(describeFailure('озвучить ответ', text));
    expect(parts.sentence).toMatch(sentence);
    expect(parts.detail).toBe(detail);
  });

  it('explains the model\'s failed state, saying when the model is not on this computer yet', () => {
    const offline = `GET ${URL}: Couldn't connect to server`;
    const fresh = failureParts(describeModelFailure(offline, false));
    expect(fresh.sentence).toMatch(/^Для ответов нужна модель, а скачать её не получилось: нет связи с сервером.*Проверьте подключение к сети, затем нажмите «Повторить»\.$/);
    expect(fresh.detail).toBe(offline);
    expect(failureParts(describeModelFailure(offline, true)).sentence).toMatch(/^Не удалось скачать модель: нет связи/);
    expect(failureParts(describeModelFailure('write(/m.part): No space left on device', null)).sentence).toMatch(/закончилось место/);
    expect(failureParts(describeModelFailure('load_from_file(/m.gguf): not a GGUF file', true)).sentence).toMatch(/скачайте модель заново/);
    const unknown = failureParts(describeModelFailure('wat', true));
    expect(unknown).toEqual({ sentence: 'Модель не удалось подготовить к работе. Нажмите «Повторить»; если это не поможет, перезапустите программу.', detail: 'wat' });
  });

  it('reads the text of anything a call rejects with', () => {
    expect(errorText('текст')).toBe('текст');
    expect(errorText(new Error('boom'))).toBe('boom');
    expect(errorText({ a: 1 })).toBe('{"a":1}');
  });

  it('shows a saved one-line error as it was', () => {
    expect(failureParts('Не удалось получить ответ.')).toEqual({ sentence: 'Не удалось получить ответ.', detail: null });
  });
});
