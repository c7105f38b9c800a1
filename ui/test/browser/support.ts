// Shared set-up of the browser tests: one server and one headless Chromium per test file, the page
// opened afresh for each test with its own scenario of the mock bridge.
import { afterAll, beforeAll, expect } from 'vitest';
import { By, Key, until, type WebDriver, type WebElement } from 'selenium-webdriver';
import { buildTemp, screenshot, startBrowser, startServer } from '../support/harness.mjs';
import type { Scenario } from '../mock/bridge';

export { By, Key };

export interface Page {
  driver: WebDriver;
  url: string;
  open(scenario?: Scenario, path?: string): Promise<void>;
}

/** Registers the file's browser; the returned object is usable inside the tests. */
export function usePage(options: { width?: number; height?: number; reducedMotion?: boolean } = {}): Page {
  const page = {} as Page & { close(): Promise<void> };
  beforeAll(async () => {
    const dir = process.env.VESTRION_UI_OUT || (await buildTemp());
    const server = await startServer({ dir });
    const browser = await startBrowser(options);
    page.driver = browser.driver;
    page.url = server.url;
    page.open = async (scenario: Scenario = {}, path = '/') => {
      server.setScenario({ status: { state: 'ready' }, ...scenario });
      await browser.driver.get(`${server.url}${path}`);
      if (path === '/') await browser.driver.wait(until.elementLocated(By.css('.app textarea#question')), 10000);
    };
    page.close = async () => {
      await browser.close();
      await server.close();
    };
  });
  afterAll(async () => {
    await page.close?.();
  });
  return page;
}

export function js<T>(driver: WebDriver, body: string, ...args: unknown[]): Promise<T> {
  return driver.executeScript(body, ...args) as Promise<T>;
}

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

export function callsOf(driver: WebDriver, cmd: string): Promise<RecordedCall[]> {
  return js(driver, 'return window.__mock.callsOf(arguments[0])', cmd);
}

export async function commandOrder(driver: WebDriver): Promise<string[]> {
  return js(driver, 'return window.__mock.calls.map((c) => c.cmd)');
}

/** Waits until `body` (a function body run in the page) returns something truthy, and returns it. */
export async function waitFor<T>(driver: WebDriver, body: string, what: string, timeout = 10000): Promise<T> {
  let last: unknown;
  const result = await driver
    .wait(async () => {
      last = await driver.executeScript(body);
      return last;
    }, timeout)
    .catch(() => {
      throw new Error(`timed out waiting for ${what} (last value ${JSON.stringify(last)})`);
    });
  return result as T;
}

export async function waitForCall(driver: WebDriver, cmd: string, count = 1): Promise<RecordedCall[]> {
  return waitFor(driver, `const c = window.__mock.callsOf(${JSON.stringify(cmd)}); return c.length >= ${count} ? c : null;`, `${count}× ${cmd}`);
}

export function emit(driver: WebDriver, event: string, payload: unknown): Promise<void> {
  return js(driver, 'window.__mock.emit(arguments[0], arguments[1])', event, payload);
}

export function $(driver: WebDriver, css: string): Promise<WebElement> {
  return driver.wait(until.elementLocated(By.css(css)), 10000, `no element ${css}`);
}

export async function textOf(driver: WebDriver, css: string): Promise<string> {
  return (await $(driver, css)).getText();
}

export async function exists(driver: WebDriver, css: string): Promise<boolean> {
  return (await driver.findElements(By.css(css))).length > 0;
}

export async function click(driver: WebDriver, css: string): Promise<void> {
  const el = await $(driver, css);
  await driver.wait(until.elementIsEnabled(el), 10000, `${css} stays disabled`);
  await el.click();
}

export async function ask(driver: WebDriver, question: string): Promise<void> {
  const box = await $(driver, '#question');
  await box.sendKeys(question);
  await box.sendKeys(Key.ENTER);
}

/** Nothing the policy blocked, no error thrown in the page. */
export async function expectClean(driver: WebDriver): Promise<void> {
  const { violations, errors } = await js<{ violations: string[]; errors: string[] }>(
    driver,
    'return { violations: window.__mock.violations, errors: window.__mock.errors }',
  );
  expect(violations).toEqual([]);
  expect(errors).toEqual([]);
}

export async function shot(driver: WebDriver, name: string): Promise<void> {
  // Let transitions and fonts settle, so the picture shows the state and not the way into it.
  await driver.sleep(350);
  await screenshot(driver, name);
}
