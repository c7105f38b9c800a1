// Accessibility: axe-core (pinned in package.json) on every screen, dialog and open menu of the page
// with no serious or critical finding; the keyboard in the assistant menu and in modal dialogs;
// hints that go with their element; links that show where they lead before they are opened.
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { Key, type WebDriver } from 'selenium-webdriver';
import { uiDir } from '../support/harness.mjs';
import { $, ask, By, click, emit, js, textOf, usePage, waitFor } from './support';

const page = usePage();
let axeSource: string | null = null;

interface Finding {
  id: string;
  impact: string;
  nodes: string[];
}

/** The serious and critical findings of axe on the page as it is now. */
async function audit(driver: WebDriver): Promise<Finding[]> {
  axeSource ??= await readFile(join(uiDir, 'node_modules/axe-core/axe.min.js'), 'utf8');
  if (!(await js<boolean>(driver, 'return typeof window.axe === "object"'))) await js(driver, axeSource);
  const findings = await driver.executeAsyncScript<Finding[]>(`
    const done = arguments[arguments.length - 1];
    window.axe.run(document, { resultTypes: ['violations'] }).then(
      (r) => done(r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) }))),
      (e) => done([{ id: 'axe-failed', impact: 'critical', nodes: [String(e)] }]));`);
  return findings;
}

async function expectAccessible(driver: WebDriver, screen: string): Promise<void> {
  expect(await audit(driver), screen).toEqual([]);
  // Native tooltips outlive the element they belong to; the page draws its own hints.
  expect(await js<number>(driver, "return document.querySelectorAll('button[title], a[title], [role][title]').length"), screen).toBe(0);
}

const activeIn = (driver: WebDriver, css: string) =>
  js<boolean>(driver, 'return !!document.activeElement && !!document.activeElement.closest(arguments[0])', css);

const ANSWER = [
  '## План на месяц',
  '',
  '1. **Учёт** расходов — см. [памятку](https://example.org/budget).',
  '2. Подушка безопасности',
  '',
  '| Статья | Сумма |',
  '|---|--:|',
  '| Еда | 20 000 ₽ |',
  '',
  '```',
  'доход - расходы = остаток',
  '```',
].join('\n');

describe('every screen passes axe', () => {
  it('the welcome, a conversation, the assistant menu and the narrow window', async () => {
    const { driver } = page;
    await page.open({ generate: { mode: 'auto', reply: ANSWER, pieceChars: 200 } });
    await expectAccessible(driver, 'welcome');
    await ask(driver, 'Как составить бюджет?');
    await waitFor(driver, "return document.querySelector('article.answer[data-status=done]')", 'answer');
    await expectAccessible(driver, 'conversation');
    expect(await js<string[]>(driver, "return [...document.querySelectorAll('h1')].map((h) => h.textContent)")).toEqual(['Как составить бюджет?']);
    await click(driver, '[data-action=pick-assistant]');
    await $(driver, '[role=menu]');
    await expectAccessible(driver, 'assistant menu');
    await driver.actions().sendKeys(Key.ESCAPE).perform();

    const { setViewport } = await import('../support/harness.mjs');
    await setViewport(driver, 700, 800);
    try {
      await click(driver, '.sidebar-toggle');
      await waitFor(driver, "return document.querySelector('.sidebar').getBoundingClientRect().left >= 0", 'panel open');
      await expectAccessible(driver, 'narrow window, conversations shown');
    } finally {
      await setViewport(driver, 1000, 800);
    }
  });

  it('the dialogs: profile, settings, and a confirmation', async () => {
    const { driver } = page;
    await page.open({ update: 'model-s-v2.gguf' });
    await click(driver, '[data-action=open-profile]');
    await $(driver, '[data-testid=profile-dialog]');
    await expectAccessible(driver, 'profile');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await click(driver, '[data-action=open-settings]');
    await waitFor(driver, "return document.querySelector('[data-testid=tier-facts]')?.textContent.includes('ГБ')", 'tier facts');
    await expectAccessible(driver, 'settings');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await click(driver, '[data-action=update-model]');
    await $(driver, '[data-testid=confirm-dialog]');
    await expectAccessible(driver, 'confirmation');
  });

  it('the model and storage states, failures and notices', async () => {
    const { driver } = page;
    await page.open({
      status: { state: 'failed', error: "GET http://127.0.0.1:1/model-manifest.json: Couldn't connect to server" },
      tierState: { smallDownloaded: false },
      docs: { conversations: '{"version": 2, "conversations": [' },
    });
    await $(driver, '[data-testid=storage-problem]');
    await click(driver, '[data-testid=model-error] summary');
    await expectAccessible(driver, 'failed model, unreadable conversations');
    await emit(driver, 'model-status', { state: 'downloading', downloaded: 10 << 20, total: 100 << 20, percent: 10 });
    await $(driver, '[data-testid=model-panel][data-state=downloading]');
    await expectAccessible(driver, 'downloading');
    await emit(driver, 'model-status', { state: 'loading' });
    await $(driver, '[data-testid=model-panel][data-state=loading]');
    await expectAccessible(driver, 'loading');
  });

  it('an answer that failed and a notice', async () => {
    const { driver } = page;
    await page.open({ fail: { generate: "GET http://127.0.0.1:1/x: Couldn't connect to server", save_conversations: 'write(/x.tmp): No space left on device' } });
    await ask(driver, 'Вопрос');
    await $(driver, '[data-testid=save-error]');
    await $(driver, '.answer-error');
    await js(driver, "document.querySelector('.answer-error summary').click()");
    await js(driver, "document.querySelector('[data-action=listen]')?.click()");
    await expectAccessible(driver, 'failed answer, failed save');
  });
});

describe('the keyboard', () => {
  it('opens the assistant menu with ArrowDown, moves with the arrows and chooses with Enter', async () => {
    const { driver } = page;
    await page.open();
    await js(driver, "document.querySelector('[data-action=pick-assistant]').focus()");
    await driver.actions().sendKeys(Key.ARROW_DOWN).perform();
    await $(driver, '[role=menu]');
    expect(await js(driver, 'return document.activeElement.dataset.assistant')).toBe('default'); // the chosen one
    expect(await js(driver, "return document.querySelector('[data-action=pick-assistant]').getAttribute('aria-expanded')")).toBe('true');
    await driver.actions().sendKeys(Key.ARROW_DOWN, Key.ARROW_DOWN).perform();
    expect(await js(driver, 'return document.activeElement.dataset.assistant')).toBe('budget');
    await driver.actions().sendKeys(Key.END).perform();
    expect(await js(driver, 'return document.activeElement.dataset.assistant')).toBe('literacy');
    await driver.actions().sendKeys(Key.ARROW_DOWN).perform(); // round to the first
    expect(await js(driver, 'return document.activeElement.dataset.assistant')).toBe('default');
    await driver.actions().sendKeys(Key.ARROW_UP, Key.ENTER).perform();
    await waitFor(driver, "return !document.querySelector('[role=menu]')", 'menu closed');
    expect(await textOf(driver, '.assistant-current .assistant-name')).toBe('Финансовая грамотность');
    expect(await activeIn(driver, '[data-action=pick-assistant]')).toBe(true);
    // Esc closes it without a choice and gives the focus back.
    await driver.actions().sendKeys(Key.ARROW_DOWN).perform();
    await $(driver, '[role=menu]');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor(driver, "return !document.querySelector('[role=menu]')", 'menu closed by Esc');
    expect(await activeIn(driver, '[data-action=pick-assistant]')).toBe(true);
  });

  // A key pressed the moment a menu or dialog appears, before the page has drawn it: the page must
  // already have put the focus in it and listen there. Opened and pressed in one script, so the key
  // always comes in that moment.
  it.each([
    ['the assistant menu', "document.querySelector('[data-action=pick-assistant]').dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }))", '[role=menu]', '[data-action=pick-assistant]'],
    ['the profile dialog', "document.querySelector('[data-action=open-profile]').click()", '[data-testid=profile-dialog]', '[data-action=open-profile]'],
    ['the settings dialog', "document.querySelector('[data-action=open-settings]').click()", '[data-testid=settings-dialog]', '[data-action=open-settings]'],
  ])('takes an Esc pressed the moment %s appears', async (_name, open, shown, opener) => {
    const { driver } = page;
    await page.open();
    await js(driver, 'document.querySelector(arguments[0]).focus()', opener);
    const seen = await driver.executeAsyncScript<{ appeared: boolean; focusInside: boolean }>(`
      const [shown, done] = arguments;
      (async () => {
        ${open};
        // The page puts it in at its next render, a microtask away; no frame is drawn meanwhile.
        for (let i = 0; i < 100 && !document.querySelector(shown); i++) await Promise.resolve();
        const box = document.querySelector(shown);
        const focusInside = !!box && box.contains(document.activeElement);
        (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
        done({ appeared: !!box, focusInside });
      })();`, shown);
    expect(seen).toEqual({ appeared: true, focusInside: true });
    await waitFor(driver, `return !document.querySelector(${JSON.stringify(shown)})`, `${shown} closed`);
    expect(await activeIn(driver, opener)).toBe(true);
  });

  it.each([
    ['profile', '[data-action=open-profile]', '[data-testid=profile-dialog]'],
    ['settings', '[data-action=open-settings]', '[data-testid=settings-dialog]'],
  ])('keeps Tab and Shift+Tab inside the %s dialog, and gives the focus back when it closes', async (_name, opener, dialog) => {
    const { driver } = page;
    await page.open();
    await click(driver, opener);
    await $(driver, dialog);
    const count = await js<number>(driver, `return [...document.querySelectorAll(arguments[0] + ' a[href], ' + arguments[0] + ' button:not([disabled]), ' + arguments[0] + ' input:not([disabled]), ' + arguments[0] + ' textarea')].length`, dialog);
    // Round the dialog once and a bit more, both ways: the focus never reaches the page behind it.
    for (let i = 0; i < count + 3; i++) {
      await driver.actions().sendKeys(Key.TAB).perform();
      expect(await activeIn(driver, dialog), `Tab ${i + 1}`).toBe(true);
    }
    for (let i = 0; i < count + 3; i++) {
      await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
      expect(await activeIn(driver, dialog), `Shift+Tab ${i + 1}`).toBe(true);
    }
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor(driver, `return !document.querySelector('${dialog}')`, 'dialog closed');
    expect(await activeIn(driver, opener)).toBe(true);
  });
});

describe('links and hints', () => {
  it('shows where a link of an answer leads, on hover and on focus, before it is opened', async () => {
    const { driver } = page;
    await page.open({ generate: { mode: 'auto', reply: 'Подробнее в [банке](https://phish.example/login).', pieceChars: 200 } });
    await ask(driver, 'Где почитать?');
    await waitFor(driver, "return document.querySelector('article.answer[data-status=done]')", 'answer');
    const target = "const a = document.querySelector('.markdown a'); const s = getComputedStyle(a, '::after'); return s.visibility === 'visible' ? s.content : null;";
    expect(await js(driver, target)).toBeNull();
    await driver.actions().move({ origin: await driver.findElement(By.css('.markdown a')) }).perform();
    expect(await waitFor(driver, target, 'target on hover')).toBe('"https://phish.example/login"');
    await driver.actions().move({ x: 5, y: 5 }).perform();
    await waitFor(driver, `return (() => { ${target} })() === null`, 'target hidden');
    // By keyboard: Tab from the question box reaches the link (through the answer) and shows it.
    await js(driver, "document.querySelector('.markdown a').focus()");
    await driver.actions().sendKeys(Key.SHIFT).perform(); // a key press makes the focus visible
    expect(await waitFor(driver, target, 'target on focus')).toBe('"https://phish.example/login"');
  });

  it('draws its hints with the element, so none is left when the element goes', async () => {
    const { driver } = page;
    await page.open({ generate: { mode: 'manual' } });
    await (await $(driver, '#question')).sendKeys('Вопрос');
    const send = await $(driver, '[data-action=send]');
    await driver.actions().move({ origin: send }).perform();
    const hint = "const b = document.querySelector(arguments[0]); return b ? getComputedStyle(b, '::after').content : null;";
    expect(await js(driver, hint, '[data-action=send]')).toBe('"Отправить (Enter)"');
    await send.click();
    // The send button is gone under the pointer, and its hint with it.
    await $(driver, '[data-action=stop]');
    expect(await js(driver, hint, '[data-action=send]')).toBeNull();
  });
});
