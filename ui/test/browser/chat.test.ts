// The conversation in headless Chromium against the mock bridge: asking, streaming, stopping,
// assistants, saving and restoring, the unreadable document, speech, hostile Markdown, links.
import { describe, expect, it } from 'vitest';
import {
  $, ask, By, callsOf, click, commandOrder, exists, expectClean, js, Key, shot, textOf, usePage, waitFor, waitForCall,
} from './support';
import type { WebDriver } from 'selenium-webdriver';
import { FORMAT_NAME } from '../../src/lib/conversations';

const page = usePage();

/** The conversations document of the page's last save, once `cond` (an expression over d) holds for it. */
interface SavedDocument {
  format: string;
  conversations: { title: string; titleEdited?: boolean; messages: { content: string; status?: string }[] }[];
}
const lastSave = (driver: WebDriver, cond: string, what: string) =>
  waitFor<SavedDocument>(driver, `const c = window.__mock.callsOf('save_conversations').at(-1); const d = c && JSON.parse(c.args.data); return d && (${cond}) ? d : null;`, what);

const answerDone = (driver = page.driver) =>
  waitFor(driver, "return document.querySelector('article.answer[data-status=done]')", 'a finished answer');

describe('asking', () => {
  it('streams the answer piece by piece and ends with the call result', async () => {
    const { driver } = page;
    await page.open({ generate: { mode: 'manual' } });
    const box = await $(driver, '#question');
    // Shift+Enter breaks the line; Enter sends.
    await box.sendKeys('Как составить', Key.chord(Key.SHIFT, Key.ENTER), 'бюджет на месяц?');
    expect(await box.getAttribute('value')).toBe('Как составить\nбюджет на месяц?');
    expect(await callsOf(driver, 'generate')).toEqual([]);
    await box.sendKeys(Key.ENTER);
    const [call] = await waitForCall(driver, 'generate');
    expect(call.args).toEqual({ messages: [{ role: 'user', content: 'Как составить\nбюджет на месяц?' }], maxTokens: 1024 });
    expect(await (await $(driver, '#question')).getAttribute('value')).toBe('');

    for (const piece of ['## План', '\n\n1. **Учёт** ', 'расходов\n2. Подуш']) {
      await js(driver, 'window.__mock.generation.push(arguments[0])', piece);
    }
    await waitFor(driver, "return document.querySelector('article.answer .markdown li + li')?.textContent === 'Подуш'", 'streamed list');
    expect(await exists(driver, 'article.answer.is-streaming .caret')).toBe(true);
    expect(await exists(driver, '[data-action=stop]')).toBe(true);
    await shot(driver, 'chat-streaming');
    // The question was saved when it was sent, with the answer marked as still being written.
    const [first] = await waitForCall(driver, 'save_conversations');
    expect(JSON.parse(first.args.data as string).conversations[0].messages.map((m: { content: string; interrupted?: boolean }) => [m.content, m.interrupted]))
      .toEqual([['Как составить\nбюджет на месяц?', undefined], ['', true]]);

    await js(driver, "window.__mock.generation.finish('## План\\n\\n1. **Учёт** расходов\\n2. Подушка безопасности')");
    await answerDone();
    expect(await textOf(driver, 'article.answer .markdown h2')).toBe('План');
    expect(await textOf(driver, 'article.answer .markdown li + li')).toBe('Подушка безопасности');
    const doc = await lastSave(driver, "d.conversations[0].messages[1].status === 'done'", 'the saved answer');
    expect(doc.format).toBe(FORMAT_NAME);
    expect(doc.conversations[0].messages.map((m: { content: string }) => m.content)).toEqual([
      'Как составить\nбюджет на месяц?',
      '## План\n\n1. **Учёт** расходов\n2. Подушка безопасности',
    ]);
    expect(await textOf(driver, '.conv-item.is-active .conv-title')).toBe('Как составить');
    await shot(driver, 'chat-answer');
    await expectClean(driver);
  });

  it('stops with the button and with Esc, keeping what was written', async () => {
    const { driver } = page;
    await page.open({ generate: { mode: 'manual' } });
    await ask(driver, 'Первый вопрос');
    await waitForCall(driver, 'generate');
    await js(driver, "window.__mock.generation.push('Начало ответа')");
    await waitFor(driver, "return document.querySelector('article.answer .markdown')?.textContent.includes('Начало ответа')", 'piece');
    await click(driver, '[data-action=stop]');
    await waitForCall(driver, 'cancel_generation');
    await waitFor(driver, "return document.querySelector('article.answer[data-status=stopped]')", 'stopped answer');
    expect(await textOf(driver, 'article.answer .answer-note')).toBe('Ответ остановлен.');
    expect(await textOf(driver, 'article.answer .markdown')).toBe('Начало ответа');

    await ask(driver, 'Второй вопрос');
    await waitForCall(driver, 'generate', 2);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitForCall(driver, 'cancel_generation', 2);
    await waitFor(driver, "return document.querySelectorAll('article.answer[data-status=stopped]').length === 2", 'second stop');
    expect(await textOf(driver, 'article.answer:last-of-type .answer-note')).toMatch(/до того, как модель успела/);
    // The stopped answer with text is part of what the next question sends.
    const second = (await callsOf(driver, 'generate'))[1];
    expect(second.args.messages).toEqual([
      { role: 'user', content: 'Первый вопрос' },
      { role: 'assistant', content: 'Начало ответа' },
      { role: 'user', content: 'Второй вопрос' },
    ]);
    await expectClean(driver);
  });

  it('asks the assistant chosen for the conversation', async () => {
    const { driver } = page;
    await page.open({ generate: { mode: 'auto', reply: 'Ответ.' } });
    await click(driver, '.assistant-card[data-assistant=budget]');
    expect(await textOf(driver, '.assistant-current .assistant-name')).toBe('Бюджет');
    await ask(driver, 'Сколько откладывать?');
    expect((await waitForCall(driver, 'generate'))[0].args.assistantId).toBe('budget');
    await answerDone();

    // A new conversation starts with the default assistant, sent without an id.
    await click(driver, '[data-action=new-conversation]');
    expect(await textOf(driver, '.assistant-current .assistant-name')).toBe('Финансовый коуч');
    await ask(driver, 'Общий вопрос');
    const calls = await waitForCall(driver, 'generate', 2);
    expect('assistantId' in calls[1].args).toBe(false);
    await answerDone();

    // The header's menu switches the open conversation; the change is saved.
    await click(driver, '[data-action=pick-assistant]');
    await shot(driver, 'assistant-menu');
    const savesBefore = (await callsOf(driver, 'save_conversations')).length;
    await click(driver, '.assistant-option[data-assistant=literacy]');
    await waitForCall(driver, 'save_conversations', savesBefore + 1);
    await ask(driver, 'Что такое ИИС?');
    expect((await waitForCall(driver, 'generate', 3))[2].args.assistantId).toBe('literacy');
    await expectClean(driver);
  });

  it('offers suggested first questions that land in the question box', async () => {
    const { driver } = page;
    await page.open();
    const first = await $(driver, '.suggestion');
    const text = await first.getText();
    await first.click();
    expect(await (await $(driver, '#question')).getAttribute('value')).toBe(text);
    await click(driver, '.assistant-card[data-assistant=plan]');
    expect(await textOf(driver, '.suggestion')).toMatch(/ипотеке/);
  });

  it('asks again, and resends an edited last question', async () => {
    const { driver } = page;
    await page.open({ generate: { mode: 'auto', reply: 'Ответ номер один.' } });
    await ask(driver, 'Вклад или счёт?');
    await answerDone();
    await click(driver, '[data-action=regenerate]');
    const calls = await waitForCall(driver, 'generate', 2);
    expect(calls[1].args.messages).toEqual([{ role: 'user', content: 'Вклад или счёт?' }]);
    await answerDone();
    expect(await driver.findElements(By.css('article.answer'))).toHaveLength(1);

    await click(driver, '[data-action=edit]');
    const edit = await $(driver, '.edit-box textarea');
    await edit.sendKeys(Key.chord(Key.CONTROL, 'a'), 'Вклад или накопительный счёт?');
    await click(driver, '.edit-box .btn-primary');
    const edited = await waitForCall(driver, 'generate', 3);
    expect(edited[2].args.messages).toEqual([{ role: 'user', content: 'Вклад или накопительный счёт?' }]);
    await answerDone();
    expect(await textOf(driver, 'article.question .bubble')).toBe('Вклад или накопительный счёт?');
    expect(await driver.findElements(By.css('article.question'))).toHaveLength(1);
    await expectClean(driver);
  });

  it('keeps the question and offers a retry when the answer fails', async () => {
    const { driver } = page;
    await page.open({ generate: { mode: 'manual' } });
    await ask(driver, 'Вопрос без ответа');
    await waitForCall(driver, 'generate');
    await js(driver, "window.__mock.generation.fail('модель была выгружена во время генерации')");
    await waitFor(driver, "return document.querySelector('article.answer[data-status=error]')", 'failed answer');
    expect(await textOf(driver, '.answer-error .failure-sentence')).toMatch(/^Модель была выгружена во время ответа/);
    expect(await textOf(driver, 'article.question .bubble')).toBe('Вопрос без ответа');
    await click(driver, '.answer-error button');
    const calls = await waitForCall(driver, 'generate', 2);
    expect(calls[1].args.messages).toEqual([{ role: 'user', content: 'Вопрос без ответа' }]);
    await expectClean(driver);
  });

  it('says that answers are not available yet when the core has no generation', async () => {
    // What the core answers for a command it does not have: the page is the same with or without it.
    const { driver } = page;
    await page.open({ fail: { generate: 'Command generate not found', cancel_generation: 'Command cancel_generation not found' } });
    await ask(driver, 'Сколько откладывать?');
    await waitFor(driver, "return document.querySelector('article.answer[data-status=error]')", 'failed answer');
    expect(await textOf(driver, '.answer-error .failure-sentence')).toBe(
      'Не удалось получить ответ: в этой версии программы такой возможности нет.',
    );
    expect(await textOf(driver, 'article.question .bubble')).toBe('Сколько откладывать?');
    // The question is kept in the saved conversation, and the next one can be asked.
    const saved = await waitForCall(driver, 'save_conversations');
    expect(String(saved[saved.length - 1].args.data)).toContain('Сколько откладывать?');
    await ask(driver, 'А если доход нерегулярный?');
    await waitForCall(driver, 'generate', 2);
    expect(await driver.findElements(By.css('article.question'))).toHaveLength(2);
    await expectClean(driver);
  });

  it('sends only the recent turns of a long conversation, and says so', async () => {
    const { driver } = page;
    const long = 'Расскажите подробнее про бюджет семьи. '.repeat(40);
    const messages = [];
    for (let i = 0; i < 12; i++) {
      messages.push({ id: `q${i}`, role: 'user', content: `${i}. ${long}`, createdAt: i * 2 });
      messages.push({ id: `a${i}`, role: 'assistant', content: `Ответ ${i}. ${long}`, createdAt: i * 2 + 1, status: 'done' });
    }
    const conversations = JSON.stringify({
      format: FORMAT_NAME, version: 2,
      conversations: [{ id: 'long', title: 'Длинный разговор', assistantId: '', createdAt: 0, updatedAt: 100, messages }],
    });
    await page.open({ docs: { conversations }, generate: { mode: 'auto', reply: 'Коротко.' } });
    await click(driver, '.conv-item[data-conversation-id=long] .conv-open');
    await ask(driver, 'И последний вопрос');
    const [call] = await waitForCall(driver, 'generate');
    const sent = call.args.messages as { role: string; content: string }[];
    expect(sent.length).toBeLessThan(messages.length + 1);
    expect(sent[0].role).toBe('user');
    expect(sent.at(-1)).toEqual({ role: 'user', content: 'И последний вопрос' });
    const omitted = messages.length + 1 - sent.length;
    await waitFor(driver, "return document.querySelector('article.answer:last-of-type .context-note')", 'context note');
    expect(await textOf(driver, 'article.answer:last-of-type .context-note')).toContain(`не вошли ${omitted} ранних`);
  });
});

describe('conversations', () => {
  it('come back after a reload, newest first', async () => {
    const { driver } = page;
    await page.open({ generate: { mode: 'auto', reply: 'Ответ про отпуск.' } });
    await ask(driver, 'Накопить на отпуск');
    await answerDone();
    await click(driver, '[data-action=new-conversation]');
    await ask(driver, 'Погасить кредит');
    await waitFor(driver, "return document.querySelectorAll('article.answer[data-status=done]').length === 1 && document.querySelector('.conv-item.is-active .conv-title')?.textContent === 'Погасить кредит'", 'second answer');
    await waitForCall(driver, 'save_conversations', 2);

    await driver.navigate().refresh();
    await $(driver, '.conv-item');
    const titles = await Promise.all((await driver.findElements(By.css('.conv-title'))).map((e) => e.getText()));
    expect(titles).toEqual(['Погасить кредит', 'Накопить на отпуск']);
    await click(driver, '.conv-item:last-child .conv-open');
    expect(await textOf(driver, 'article.question .bubble')).toBe('Накопить на отпуск');
    expect(await textOf(driver, 'article.answer .markdown')).toBe('Ответ про отпуск.');
    await expectClean(driver);
  });

  it('can be renamed, and deleted with undo', async () => {
    const { driver } = page;
    await page.open({ generate: { mode: 'auto', reply: 'Да.' } });
    await ask(driver, 'Первый');
    await answerDone();
    await click(driver, '.conv-item [data-action=rename]');
    const input = await $(driver, '.conv-rename');
    await input.sendKeys(Key.chord(Key.CONTROL, 'a'), 'Мой план', Key.ENTER);
    await waitFor(driver, "return document.querySelector('.conv-title')?.textContent === 'Мой план'", 'new title');
    const renamed = await lastSave(driver, "d.conversations[0].title === 'Мой план'", 'the renamed conversation');
    expect(renamed.conversations[0]).toMatchObject({ title: 'Мой план', titleEdited: true });

    await click(driver, '.conv-item [data-action=delete]');
    await waitFor(driver, "return !document.querySelector('.conv-item')", 'deleted');
    await lastSave(driver, 'd.conversations.length === 0', 'the save without it');
    expect(await textOf(driver, '.toast .toast-text')).toContain('«Мой план» удалён');
    await click(driver, '.toast .btn');
    await waitFor(driver, "return document.querySelector('.conv-title')?.textContent === 'Мой план'", 'restored');
    await lastSave(driver, 'd.conversations.length === 1', 'the save with it again');
  });

  it.each([
    ['unreadable', '{"version": 2, "conversations": [', /повреждён или записан в незнакомом виде/],
    ['newer', JSON.stringify({ format: FORMAT_NAME, version: 9, conversations: [] }), /более новой версией/],
  ])('a document that is %s is never overwritten without the user saying so', async (kind, text, message) => {
    const { driver } = page;
    await page.open({ docs: { conversations: text }, generate: { mode: 'auto', reply: 'Ответ.' } });
    const panel = await $(driver, '[data-testid=storage-problem]');
    expect(await panel.getAttribute('data-kind')).toBe(kind);
    expect(await panel.getText()).toMatch(message);
    if (kind === 'unreadable') await shot(driver, 'conversations-unreadable');
    await ask(driver, 'Вопрос, пока файл не читается');
    await answerDone();
    await driver.sleep(200);
    expect(await callsOf(driver, 'save_conversations')).toEqual([]);
    expect(await textOf(driver, '.storage-note')).toMatch(/не сохраняются/);
    expect(await js(driver, 'return window.__mock.docs.conversations')).toBe(text);

    await click(driver, '[data-action=replace-conversations]');
    await click(driver, '[data-testid=confirm-dialog] [data-action=confirm]');
    const [save] = await waitForCall(driver, 'save_conversations');
    expect(JSON.parse(save.args.data as string).conversations[0].messages[0].content).toBe('Вопрос, пока файл не читается');
    expect(await exists(driver, '[data-testid=storage-problem]')).toBe(false);
    await expectClean(driver);
  });

  it('shows a failed save and saves again on request', async () => {
    const { driver } = page;
    await page.open({ generate: { mode: 'auto', reply: 'Ответ.' }, fail: { save_conversations: 'write(/home/u/.local/share/ru.quorvex.local/conversations.json.tmp): No space left on device' } });
    await ask(driver, 'Вопрос');
    await answerDone();
    expect(await textOf(driver, '[data-testid=save-error] .failure-sentence')).toBe('Не удалось сохранить разговоры: на диске закончилось место. Освободите место. Всё, что вы видите, осталось в окне.');
    await click(driver, '[data-testid=save-error] .failure-detail summary');
    expect(await textOf(driver, '[data-testid=save-error] .failure-original')).toMatch(/^write\(.*No space left on device$/);
    await shot(driver, 'save-disk-full');
    await js(driver, "window.__mock.setFail('save_conversations', null)");
    await click(driver, '[data-testid=save-error] .btn-primary');
    await waitFor(driver, "return !document.querySelector('[data-testid=save-error]')", 'save error gone');
    expect(JSON.parse((await js<string>(driver, 'return window.__mock.docs.conversations'))).conversations).toHaveLength(1);
  });
});

describe('speech', () => {
  it('reads an answer aloud with the avatar speaking, and stops', async () => {
    const { driver } = page;
    await page.open({ generate: { mode: 'auto', reply: 'Откладывайте **10 %** дохода.' }, speech: { seconds: 20 } });
    await waitForCall(driver, 'preload_tts');
    await ask(driver, 'Сколько откладывать?');
    await answerDone();
    await click(driver, '[data-action=listen]');
    const [call] = await waitForCall(driver, 'synthesize_speech');
    expect(call.args).toEqual({ text: 'Откладывайте **10 %** дохода.' });
    await waitFor(driver, "return document.querySelector('.assistant-current .assistant-avatar.is-speaking') && document.querySelector('article.answer .assistant-avatar.is-speaking')", 'speaking avatar');
    expect(await textOf(driver, '[data-action=listen]')).toBe('Остановить');
    await shot(driver, 'speaking');
    await click(driver, '[data-action=listen]');
    await waitFor(driver, "return !document.querySelector('.assistant-avatar.is-speaking')", 'silence');
    expect(await textOf(driver, '[data-action=listen]')).toBe('Слушать');
    await expectClean(driver);
  });

  it('says what went wrong when the voice fails', async () => {
    const { driver } = page;
    await page.open({ generate: { mode: 'auto', reply: 'Ответ.' }, speech: { error: 'не удалось синтезировать речь: голос не загружен' } });
    await ask(driver, 'Вопрос');
    await answerDone();
    await click(driver, '[data-action=listen]');
    await waitFor(driver, "return document.querySelector('.toast-error')", 'error toast');
    expect(await textOf(driver, '.toast-error .failure-sentence')).toBe('Не удалось озвучить ответ. Попробуйте ещё раз.');
    expect(await js(driver, "return document.querySelector('.toast-error .failure-original').textContent")).toBe('не удалось синтезировать речь: голос не загружен');
    expect(await exists(driver, '.assistant-avatar.is-speaking')).toBe(false);
    await expectClean(driver);
  });
});

describe('Markdown from the model', () => {
  const hostile = [
    '# Заголовок',
    '<script>window.pwned = "script"</script>',
    '<img src=x onerror="window.pwned = \'img\'">',
    '[опасная ссылка](javascript:window.pwned=\'link\')',
    '![трекер](http://127.0.0.1:9/track.png)',
    '<iframe src="http://127.0.0.1:9/"></iframe>',
    '[внешний сайт](https://example.org/page) и [наш сайт](https://quorvex.ru/help)',
    '',
    '| Статья | Сумма |',
    '|---|--:|',
    '| <b onmouseover="window.pwned=1">Еда</b> | 20 000 ₽ |',
    '',
    '```js',
    'document.body.innerHTML = "<img src=x onerror=alert(1)>"',
    '```',
  ].join('\n');

  it('is shown as text, runs nothing, and opens links only through the core', async () => {
    const { driver } = page;
    await page.open({ generate: { mode: 'auto', reply: hostile, pieceChars: 7, pieceMs: 5 } });
    await ask(driver, 'Покажи что-нибудь');
    await answerDone();
    const facts = await js<Record<string, unknown>>(driver, `
      const md = document.querySelector('article.answer .markdown');
      return {
        pwned: window.pwned ?? null,
        scripts: md.querySelectorAll('script, img, iframe').length,
        handlers: [...md.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length,
        hrefs: [...md.querySelectorAll('a')].map((a) => a.getAttribute('href')),
        text: md.textContent,
        codeCopy: !!md.querySelector('.code-block .code-copy'),
        tableCells: md.querySelectorAll('td').length,
      };`);
    expect(facts).toMatchObject({ pwned: null, scripts: 0, handlers: 0, codeCopy: true, tableCells: 2 });
    // The image became a link, and the address inside the iframe text was linked like any other.
    expect(facts.hrefs).toEqual(['http://127.0.0.1:9/track.png', 'http://127.0.0.1:9/', 'https://example.org/page', 'https://quorvex.ru/help']);
    expect(facts.text).toContain('<script>window.pwned = "script"</script>');
    const resources = await js<string[]>(driver, 'return performance.getEntriesByType("resource").map((e) => e.name)');
    for (const r of resources) expect(r.startsWith(page.url)).toBe(true);
    await shot(driver, 'hostile-markdown');

    await (await $(driver, 'article.answer .markdown a[href="https://example.org/page"]')).click();
    await (await $(driver, 'article.answer .markdown a[href="https://quorvex.ru/help"]')).click();
    expect((await waitForCall(driver, 'open_external_url'))[0].args).toEqual({ url: 'https://example.org/page' });
    expect((await waitForCall(driver, 'open_url'))[0].args).toEqual({ url: 'https://quorvex.ru/help' });
    expect(await driver.getCurrentUrl()).toBe(`${page.url}/`);

    await click(driver, 'article.answer .code-copy');
    await waitFor(driver, "return document.querySelector('.toast')?.textContent.includes('Код скопирован')", 'copy toast');
    await expectClean(driver);
  });

  it('tells when the core refuses a link', async () => {
    const { driver } = page;
    await page.open({ generate: { mode: 'auto', reply: '[сайт](https://example.org/)' }, fail: { open_external_url: 'URL не разрешён' } });
    await ask(driver, 'Ссылку?');
    await answerDone();
    await (await $(driver, 'article.answer .markdown a')).click();
    await waitFor(driver, "return document.querySelector('.toast-error')", 'refusal');
    expect(await textOf(driver, '.toast-error .toast-text')).toMatch(/Эту ссылку открыть нельзя/);
    expect(await textOf(driver, '.toast-error .btn')).toBe('Скопировать ссылку');
  });
});

describe('profile', () => {
  it('is saved as JSON with the keys the core reads, keeping keys of others', async () => {
    const { driver } = page;
    await page.open({ docs: { profile: '{"fullName":"Анна","note":"не трогать"}' } });
    await waitFor(driver, "return document.querySelector('.welcome-title')?.textContent === 'Здравствуйте, Анна!'", 'greeting');
    await click(driver, '[data-action=open-profile]');
    const name = await $(driver, '[data-testid=profile-dialog] input[name=fullName]');
    expect(await name.getAttribute('value')).toBe('Анна');
    await name.sendKeys(Key.chord(Key.CONTROL, 'a'), 'Анна Петрова');
    await (await $(driver, 'textarea[name=goal]')).sendKeys('Подушка на 6 месяцев');
    await (await $(driver, 'textarea[name=situation]')).sendKeys('Доход 90 000 ₽, ипотека');
    await shot(driver, 'profile');
    await click(driver, '[data-action=save-profile]');
    const [save] = await waitForCall(driver, 'save_profile');
    expect(JSON.parse(save.args.data as string)).toEqual({
      fullName: 'Анна Петрова', note: 'не трогать', goal: 'Подушка на 6 месяцев', situation: 'Доход 90 000 ₽, ипотека',
    });
    await waitFor(driver, "return !document.querySelector('[data-testid=profile-dialog]')", 'dialog closed');
    // The greeting uses the name as it was written, in its order and whole.
    await waitFor(driver, "return document.querySelector('.welcome-title')?.textContent === 'Здравствуйте, Анна Петрова!'", 'greeting by the full name');
    await expectClean(driver);
  });

  it('keeps what was typed when saving fails', async () => {
    const { driver } = page;
    await page.open({ fail: { save_profile: 'rename(/x/profile.json.tmp -> /x/profile.json): Permission denied' } });
    await click(driver, '[data-action=open-profile]');
    await (await $(driver, 'input[name=fullName]')).sendKeys('Иван');
    await click(driver, '[data-action=save-profile]');
    await waitFor(driver, "return document.querySelector('[data-testid=profile-dialog] .form-error')", 'error');
    expect(await textOf(driver, '.form-error .failure-sentence')).toMatch(/^Не удалось сохранить профиль: нет доступа к папке с данными программы\. .*попробуйте ещё раз\.$/);
    expect(await (await $(driver, 'input[name=fullName]')).getAttribute('value')).toBe('Иван');
  });

  it('that cannot be read is not written over until a copy of it is kept', async () => {
    const { driver } = page;
    await page.open({ fail: { load_profile: 'read(/x/profile.json): stream did not contain valid UTF-8' } });
    await click(driver, '[data-action=open-profile]');
    const panel = await $(driver, '[data-testid=document-problem][data-document=profile]');
    expect(await panel.getAttribute('data-state')).toBe('blocked');
    expect(await panel.getText()).toMatch(/не удалось прочитать/);
    expect(await (await $(driver, '[data-action=save-profile]')).isEnabled()).toBe(false);
    await shot(driver, 'profile-unreadable');
    await click(driver, '[data-action=keep-document]');
    await waitFor(driver, "return document.querySelector('[data-testid=document-problem]')?.dataset.state === 'decided'", 'the copy kept');
    expect(await textOf(driver, '[data-testid=document-problem]')).toMatch(/Копия прежнего файла сохранена: \/mock\/profile\.json\.unreadable-/);
    expect((await callsOf(driver, 'keep_document_copy')).map((c) => c.args)).toEqual([{ document: 'profile' }]);
    await (await $(driver, 'input[name=fullName]')).sendKeys('Иван');
    await click(driver, '[data-action=save-profile]');
    const [save] = await waitForCall(driver, 'save_profile');
    expect(JSON.parse(save.args.data as string)).toMatchObject({ fullName: 'Иван' });
  });
});

describe('layout', () => {
  it('fits a window 700 pixels wide, with the conversations in a panel', async () => {
    const { driver } = page;
    const { setViewport } = await import('../support/harness.mjs');
    await setViewport(driver, 700, 800);
    try {
      await page.open({ generate: { mode: 'auto', reply: 'Ответ в узком окне.' } });
      const overflow = await js<number>(driver, 'return document.documentElement.scrollWidth - window.innerWidth');
      expect(overflow).toBeLessThanOrEqual(0);
      expect(await (await $(driver, '.sidebar')).isDisplayed()).toBe(true);
      const sidebarRight = await js<number>(driver, "return document.querySelector('.sidebar').getBoundingClientRect().right");
      expect(sidebarRight).toBeLessThanOrEqual(0);
      await ask(driver, 'Вопрос в узком окне');
      await answerDone();
      await shot(driver, 'narrow-700');
      await click(driver, '.sidebar-toggle');
      await waitFor(driver, "return document.querySelector('.sidebar').getBoundingClientRect().left >= 0", 'panel open');
      await shot(driver, 'narrow-700-conversations');
      await click(driver, '.conv-item .conv-open');
      await waitFor(driver, "return document.querySelector('.sidebar').getBoundingClientRect().right <= 0", 'panel closed');
    } finally {
      await setViewport(driver, 1000, 800);
    }
  });

  it('keeps the words and numbers of a table whole at 800 and 1000 pixels, and scrolls a wide table sideways', async () => {
    const { driver } = page;
    const { setViewport } = await import('../support/harness.mjs');
    const budget = [
      '| Месяц | Доход | Расходы | Отложено | Остаток на счёте |',
      '|---|--:|--:|--:|--:|',
      '| Январь | 128 200 ₽ | 94 300 ₽ | 20 000 ₽ | 13 900 ₽ |',
      '| Февраль | 128 200 ₽ | 101 450 ₽ | 15 000 ₽ | 11 750 ₽ |',
    ].join('\n');
    const months = ['Январь', 'Февраль', 'Март', 'Апрель', 'Май', 'Июнь', 'Июль', 'Август', 'Сентябрь', 'Октябрь', 'Ноябрь', 'Декабрь'];
    const wide = [`| Статья | ${months.join(' | ')} |`, `|---|${months.map(() => '--:').join('|')}|`,
      `| Продукты | ${months.map(() => '28 200 ₽').join(' | ')} |`].join('\n');
    // Every word of every cell lies on one line: a word split across lines has two boxes.
    const split = `const broken = [];
      for (const cell of document.querySelectorAll('.markdown td, .markdown th')) {
        const node = cell.firstChild;
        if (!node || node.nodeType !== Node.TEXT_NODE) continue;
        const text = node.textContent;
        for (const m of text.matchAll(/[^ ]+/g)) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          if (range.getClientRects().length !== 1) broken.push(m[0]);
        }
      }
      return broken;`;
    try {
      for (const width of [800, 1000]) {
        await setViewport(driver, width, 800);
        await page.open({ generate: { mode: 'auto', reply: `${budget}\n\n${wide}`, pieceChars: 400 } });
        await ask(driver, 'Покажи бюджет таблицей');
        await answerDone();
        expect(await js<string[]>(driver, split), `at ${width} px`).toEqual([]);
        const layout = await js<Record<string, number>>(driver, `
          const [first, second] = document.querySelectorAll('.markdown .table-wrap');
          const chat = document.querySelector('.chat');
          return { firstScroll: first.scrollWidth - first.clientWidth, secondScroll: second.scrollWidth - second.clientWidth,
                   chatScroll: chat.scrollWidth - chat.clientWidth, page: document.documentElement.scrollWidth - window.innerWidth };`);
        // The wide one scrolls inside its frame; nothing else of the page moves sideways.
        expect(layout.secondScroll, `at ${width} px`).toBeGreaterThan(0);
        expect(layout.chatScroll, `at ${width} px`).toBeLessThanOrEqual(0);
        expect(layout.page, `at ${width} px`).toBeLessThanOrEqual(0);
        if (width === 800) {
          expect(layout.firstScroll).toBeLessThanOrEqual(0);
          await shot(driver, 'tables-800');
        }
      }
    } finally {
      await setViewport(driver, 1000, 800);
    }
  });

  it('serves the not-found page under both its names', async () => {
    const { driver } = page;
    for (const path of ['/404.html', '/_not-found']) {
      await page.open({}, path);
      expect(await driver.getTitle()).toBe('404: This page could not be found.');
      expect(await textOf(driver, 'h1')).toBe('404');
      expect(await textOf(driver, 'h2')).toBe('This page could not be found.');
    }
    await shot(driver, 'not-found');
  });

  it('asks the core for what it needs once the page has loaded', async () => {
    const { driver } = page;
    await page.open();
    await waitForCall(driver, 'preload_tts');
    const order = await commandOrder(driver);
    for (const cmd of ['get_model_status', 'get_model_update', 'get_model_tier_state', 'load_conversations', 'load_profile', 'load_settings', 'preload_tts']) {
      expect(order).toContain(cmd);
    }
    expect(await driver.getTitle()).toBe('Вестрион');
    expect(await js(driver, "return document.querySelector('meta[name=description]').content")).toBe('Персональный ИИ-коуч по личным финансам — локально, на вашем устройстве');
    expect(await js(driver, "return document.querySelector('link[rel=icon]').getAttribute('href')")).toBe('/icon.png');
  });
});
