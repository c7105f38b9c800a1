// The model's state in the page: first start with a download, failures and retries, the update
// offer, and the choice of model in the settings.
import { describe, expect, it } from 'vitest';
import { $, ask, callsOf, click, commandOrder, emit, exists, expectClean, js, shot, textOf, usePage, waitFor, waitForCall } from './support';

const page = usePage();
const GB = 1024 ** 3;

describe('model state', () => {
  it('shows the first download, keeps the typed question, and sends it once the model is ready', async () => {
    const { driver } = page;
    await page.open({ status: { state: 'loading' }, generate: { mode: 'auto', reply: 'Готово.' } });
    expect(await textOf(driver, '[data-testid=model-panel] h3')).toBe('Модель загружается');
    const box = await $(driver, '#question');
    await box.sendKeys('Вопрос, набранный заранее');
    expect(await (await $(driver, '[data-action=send]')).isEnabled()).toBe(false);
    expect(await textOf(driver, '#composer-status')).toMatch(/^Модель загружается/);

    await emit(driver, 'model-status', { state: 'downloading', downloaded: 0, total: 0, percent: 0 });
    await waitFor(driver, "return document.querySelector('[data-testid=model-panel][data-state=downloading]')", 'download panel');
    await emit(driver, 'model-status', { state: 'downloading', downloaded: Math.round(1.2 * GB), total: Math.round(4.7 * GB), percent: 25 });
    await waitFor(driver, "return document.querySelector('[data-testid=download-progress]')?.textContent === '1,2 ГБ из 4,7 ГБ · 25 %'", 'progress text');
    // The bar eases to its new width.
    await waitFor(driver, `const p = document.querySelector('.progress').getBoundingClientRect().width;
      const w = document.querySelector('.progress-bar').getBoundingClientRect().width / p; return w > 0.24 && w < 0.26;`, 'a quarter of the bar');
    expect(await textOf(driver, '[data-testid=model-badge]')).toBe('Скачивание модели · 25 %');
    expect(await textOf(driver, '#composer-status')).toMatch(/скачивается/);
    // Sending by keyboard does nothing either, and the text stays.
    await box.sendKeys('\n');
    expect(await callsOf(driver, 'generate')).toEqual([]);
    await shot(driver, 'model-downloading');

    await emit(driver, 'model-status', { state: 'loading' });
    await waitFor(driver, "return document.querySelector('[data-testid=model-panel][data-state=loading]')", 'loading panel');
    await emit(driver, 'model-status', { state: 'ready' });
    await waitFor(driver, "return !document.querySelector('[data-testid=model-panel]')", 'panel gone');
    expect(await box.getAttribute('value')).toBe('Вопрос, набранный заранее');
    await click(driver, '[data-action=send]');
    const [call] = await waitForCall(driver, 'generate');
    expect(call.args.messages).toEqual([{ role: 'user', content: 'Вопрос, набранный заранее' }]);
    await expectClean(driver);
  });

  // The failed states a user meets, each read in Russian with the core's text one click away.
  const FAILED: [string, string, Record<string, unknown>, RegExp][] = [
    ['failed-no-server', 'GET http://127.0.0.1:8765/model-manifest.json: Failed to connect to 127.0.0.1 port 8765 after 0 ms: Couldn\'t connect to server',
      { smallDownloaded: false }, /^Для ответов нужна модель, а скачать её не получилось: нет связи с сервером/],
    ['failed-server-error', 'GET http://127.0.0.1:8765/model-s.gguf: The requested URL returned error: 503',
      { smallDownloaded: false }, /сервер моделей ответил ошибкой 503\. Обычно это ненадолго/],
    ['failed-checksum', 'контрольная сумма не сошлась (ожидался 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08, получен e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855) — файл повреждён',
      { smallDownloaded: false }, /скачанный файл оказался повреждён.*скачается заново/],
    ['failed-disk-full', 'write(/home/u/.local/share/ru.quorvex.local/model-s.gguf.part): No space left on device',
      { smallDownloaded: false }, /^Модель не удалось сохранить: на диске закончилось место\. Освободите место, затем нажмите «Повторить»\.$/],
  ];

  it.each(FAILED)('explains %s in plain Russian', async (name, error, tierState, sentence) => {
    const { driver } = page;
    await page.open({ status: { state: 'failed', error }, tierState });
    await waitFor(driver, "return document.querySelector('[data-testid=model-panel] h3')?.textContent === 'Модель не скачана'", 'heading');
    expect(await textOf(driver, '[data-testid=model-error] .failure-sentence')).toMatch(sentence);
    expect(await textOf(driver, '#composer-status')).toMatch(/^Модель не готова к работе/);
    await click(driver, '[data-testid=model-error] summary');
    expect(await textOf(driver, '[data-testid=model-error] .failure-original')).toBe(error);
    await shot(driver, name);
    await expectClean(driver);
  });

  it('says why the model failed and retries on request', async () => {
    const { driver } = page;
    const reason = 'GET http://127.0.0.1:8765/model-manifest.json: Couldn\'t connect to server';
    await page.open({ status: { state: 'failed', error: reason } });
    expect(await textOf(driver, '[data-testid=model-error] .failure-sentence')).toMatch(/^Не удалось скачать модель: нет связи с сервером/);
    expect(await textOf(driver, '#composer-status')).toMatch(/^Модель не готова/);
    expect(await exists(driver, '[data-action=redownload-model]')).toBe(false);
    await shot(driver, 'model-failed');
    await click(driver, '[data-action=retry-model]');
    await waitForCall(driver, 'retry_model_load');
    await waitFor(driver, "return document.querySelector('[data-testid=model-panel][data-state=loading] h3')?.textContent === 'Новая попытка…'", 'the new attempt shown');
    // The same failure again is counted, so the person sees that the button did something.
    await emit(driver, 'model-status', { state: 'failed', error: reason });
    await waitFor(driver, "return document.querySelector('[data-testid=model-attempts]')?.textContent === 'Попыток подряд: 2.'", 'attempts');
    expect(await exists(driver, '[data-action=redownload-model]')).toBe(false);
    await click(driver, '[data-action=retry-model]');
    await waitForCall(driver, 'retry_model_load', 2);
    await waitFor(driver, "return document.querySelector('[data-testid=model-panel][data-state=loading]')", 'loading after retry');

    // The file is there but keeps failing to load: offer to download it again.
    const broken = { state: 'failed', error: 'llama_model_load: invalid model file' };
    await emit(driver, 'model-status', broken);
    await waitFor(driver, "return document.querySelector('[data-testid=model-panel][data-state=failed]')", 'failed again');
    expect(await exists(driver, '[data-action=redownload-model]')).toBe(false);
    await click(driver, '[data-action=retry-model]');
    await waitForCall(driver, 'retry_model_load', 3);
    await waitFor(driver, "return document.querySelector('[data-testid=model-panel][data-state=loading]')", 'loading again');
    await emit(driver, 'model-status', broken);
    await click(driver, '[data-action=redownload-model]');
    await click(driver, '[data-testid=confirm-dialog] [data-action=confirm]');
    await waitForCall(driver, 'retry_model_load', 4);
    const order = (await commandOrder(driver)).filter((c) => c === 'update_model' || c === 'retry_model_load');
    expect(order).toEqual(['retry_model_load', 'retry_model_load', 'retry_model_load', 'update_model', 'retry_model_load']);
    await waitFor(driver, "return document.querySelector('.panel-note')?.textContent.includes('скачана заново')", 'notice');
    await expectClean(driver);
  });

  it('offers a newer model, and replaces it only when no download runs', async () => {
    const { driver } = page;
    await page.open({});
    expect(await exists(driver, '[data-testid=update-offer]')).toBe(false);
    await emit(driver, 'model-update-available', '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08');
    await $(driver, '[data-testid=update-offer]');
    await shot(driver, 'update-offer');

    await emit(driver, 'model-status', { state: 'downloading', downloaded: 10, total: 100, percent: 10 });
    await waitFor(driver, "return document.querySelector('[data-testid=model-panel][data-state=downloading]') && !document.querySelector('[data-testid=update-offer]')", 'offer hidden while downloading');
    await emit(driver, 'model-status', { state: 'ready' });
    await click(driver, '[data-action=update-model]');
    expect(await textOf(driver, '[data-testid=confirm-dialog] .dialog-intro')).toMatch(/скачается рядом с текущей/);
    await click(driver, '[data-testid=confirm-dialog] [data-action=confirm]');
    await waitForCall(driver, 'retry_model_load');
    const order = (await commandOrder(driver)).filter((c) => c === 'update_model' || c === 'retry_model_load');
    expect(order).toEqual(['update_model', 'retry_model_load']);
    await waitFor(driver, "return document.querySelector('[data-testid=model-panel][data-state=loading] .panel-note')?.textContent.includes('версия модели скачана')", 'notice while loading');
    expect(await exists(driver, '[data-testid=update-offer]')).toBe(false);
    await expectClean(driver);
  });

  it('shows an update announced before the page loaded', async () => {
    const { driver } = page;
    await page.open({ update: 'model-s-v2.gguf' });
    await $(driver, '[data-testid=update-offer]');
    await click(driver, '[data-testid=update-offer] .btn-ghost');
    expect(await exists(driver, '[data-testid=update-offer]')).toBe(false);
  });
});

describe('settings', () => {
  it('changes the model tier, keeps other keys, and reloads the model', async () => {
    const { driver } = page;
    await page.open({
      docs: { settings: '{"theme":"sepia","modelTier":"auto"}' },
      tierState: { current: 'small', auto: true, mediumAllowed: true, smallDownloaded: true, mediumDownloaded: false, ramGb: 15 },
    });
    await click(driver, '[data-action=open-settings]');
    await waitFor(driver, "return document.querySelector('[data-testid=tier-facts]')?.textContent.includes('15 ГБ')", 'tier facts');
    expect(await textOf(driver, '[data-testid=tier-facts]')).toBe('Память компьютера: 15 ГБ. Сейчас используется небольшая модель.');
    expect(await js(driver, "return document.querySelector('input[name=modelTier][value=auto]').checked")).toBe(true);
    await click(driver, 'input[name=modelTier][value=medium]');
    expect(await textOf(driver, '.dialog-hint')).toMatch(/модель перезагрузится/);
    await shot(driver, 'settings');
    const tierCalls = (await callsOf(driver, 'get_model_tier_state')).length;
    await click(driver, '[data-action=save-settings]');
    const [save] = await waitForCall(driver, 'save_settings');
    expect(JSON.parse(save.args.data as string)).toEqual({ theme: 'sepia', modelTier: 'medium', answerLength: 'normal' });
    await waitForCall(driver, 'reload_model');
    expect((await callsOf(driver, 'get_model_tier_state')).length).toBeGreaterThan(tierCalls);
    await waitFor(driver, "return document.querySelector('[data-testid=model-panel] .panel-note')?.textContent.includes('скачивается')", 'notice');
    await expectClean(driver);
  });

  it('saves other settings without touching the model', async () => {
    const { driver } = page;
    await page.open({ generate: { mode: 'auto', reply: 'ok' } });
    await click(driver, '[data-action=open-settings]');
    await click(driver, '.pill:has(input[value=short])');
    await click(driver, '[data-action=save-settings]');
    const [save] = await waitForCall(driver, 'save_settings');
    expect(JSON.parse(save.args.data as string)).toEqual({ modelTier: 'auto', answerLength: 'short' });
    expect(await callsOf(driver, 'reload_model')).toEqual([]);
    await ask(driver, 'Коротко?');
    expect((await waitForCall(driver, 'generate'))[0].args.maxTokens).toBe(512);
  });

  it('does not offer a tier change while the model downloads', async () => {
    const { driver } = page;
    await page.open({ status: { state: 'downloading', downloaded: 5, total: 50, percent: 10 } });
    await click(driver, '[data-action=open-settings]');
    expect(await js(driver, "return [...document.querySelectorAll('input[name=modelTier]')].every((i) => i.disabled)")).toBe(true);
    expect(await textOf(driver, '.form-warning')).toMatch(/Дождитесь, пока модель скачается/);
  });

  it('opens the product site through the core', async () => {
    const { driver } = page;
    await page.open();
    await click(driver, '[data-action=open-settings]');
    await click(driver, '[data-action=site-link]');
    expect((await waitForCall(driver, 'open_url'))[0].args).toEqual({ url: 'https://quorvex.ru/' });
  });
});
