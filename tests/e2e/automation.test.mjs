// WebKitWebDriver attaches to the automation build's one window, and to nothing of the shipped
// program, which WebKitWebDriver starts with "--automation" all the same.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import {
  buildDir, poll, processAlive, requestClose, rm, screenshot, sleep, startProgram, startXvfb, tempRoot,
} from './harness.mjs';

let root;
let xvfb;

before(async () => {
  root = await tempRoot('vestrion-automation-');
  xvfb = await startXvfb();
});

after(async () => {
  await xvfb?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

// Nothing listens on port 9: the model load fails at once and leaves the program idle.
const NO_SERVER = 'http://127.0.0.1:9/';

test('the automation build hands the driver its one window, which shows and runs our page', async () => {
  const app = await startProgram({ display: xvfb.display, dataHome: join(root, 'a'), serverUrl: NO_SERVER });
  try {
    const { driver } = app;
    assert.equal(await driver.getTitle(), 'Вестрион');
    assert.match(await driver.getCurrentUrl(), /^app:\/\/localhost\//);
    assert.equal((await driver.getAllWindowHandles()).length, 1);
    // The page's command bridge reaches the core: the failed load names the address it tried.
    const status = await driver.executeAsyncScript(
      'const done = arguments[arguments.length - 1]; window.vestrion.invoke("get_model_status").then(done, (e) => done({ rejected: String(e) }));');
    assert.equal(status.state, 'failed', JSON.stringify(status));
    assert.match(status.error, /127\.0\.0\.1:9\/model-s\.gguf/);
    const { width, height } = await driver.executeScript('return { width: innerWidth, height: innerHeight }');
    assert.deepEqual({ width, height }, { width: 1000, height: 800 });
    await sleep(500);
    await screenshot(driver, 'automation-window');

    // Closing the window as a user does still ends the program at once.
    requestClose(xvfb.display, app.pid);
    await poll(() => !processAlive(app.pid), 15000, 'the program to end after the close request');
  } finally {
    await app.close();
  }
});

test('the shipped program has no automation: started by the driver with --automation it runs, undriven', async () => {
  // Its window library holds no automation code at all.
  const symbols = execFileSync('nm', ['-D', '--undefined-only', join(buildDir, 'vestrion')], { encoding: 'utf8' });
  assert.doesNotMatch(symbols, /automation/);
  assert.match(execFileSync('nm', ['-D', '--undefined-only', join(buildDir, 'vestrion-automation')], { encoding: 'utf8' }),
    /webkit_web_context_set_automation_allowed/);

  // The driver may say a session exists, but no command ever reaches the page.
  let app;
  let reached = null;
  try {
    app = await startProgram({ display: xvfb.display, dataHome: join(root, 'b'), serverUrl: NO_SERVER,
      program: join(buildDir, 'vestrion'), browserName: null, sessionTimeout: 20000 });
    reached = await Promise.race([
      app.driver.getTitle().then((t) => `title ${t}`, () => null),
      sleep(15000).then(() => null),
    ]);
  } catch (e) {
    // Refused outright: the program must still be running as usual, on its own.
    assert.ok(e.programPids?.length, `the driver started nothing: ${e.message}`);
  }
  try {
    assert.equal(reached, null, 'a WebDriver command reached the shipped program');
    if (app) assert.ok(processAlive(app.pid), 'the shipped program did not keep running with --automation');
  } finally {
    // A failed check leaves neither the driver nor the program behind.
    await app?.close();
  }
});

/** The program's WebKitWebProcess descendants: the page's content processes. */
function webProcessesOf(pid) {
  const out = [];
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const task of tasks) {
    let children = '';
    try {
      children = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
    } catch { /* gone */ }
    for (const child of children ? children.split(/\s+/).map(Number) : []) {
      try {
        // The kernel keeps 15 bytes of the name.
        if (readFileSync(`/proc/${child}/comm`, 'utf8').trim() === 'WebKitWebProces') out.push(child);
      } catch { /* gone */ }
      out.push(...webProcessesOf(child));
    }
  }
  return out;
}

test('reload keys do nothing; the page\'s process killed, the program starts a new one and runs on', async () => {
  const app = await startProgram({ display: xvfb.display, dataHome: join(root, 'c'), serverUrl: NO_SERVER });
  try {
    const { driver } = app;
    // F5 and Ctrl+R leave the page as it is.
    await driver.executeScript('window.__beforeKeys = true;');
    await driver.actions().keyDown('\uE035').keyUp('\uE035').perform(); // F5
    await driver.actions().keyDown('\uE009').sendKeys('r').keyUp('\uE009').perform(); // Ctrl+R
    await sleep(500);
    assert.equal(await driver.executeScript('return window.__beforeKeys === true'), true, 'a reload key reloaded the page');

    // WebKitWebDriver ends its session when the page's process dies, so from here on the program
    // is watched from outside (the window test follows the page itself through the probe build).
    const before = await poll(() => webProcessesOf(app.pid)[0], 20000, 'the page\'s process');
    process.kill(before, 'SIGKILL');
    const after = await poll(() => webProcessesOf(app.pid).find((p) => p !== before), 30000, 'a new page process');
    await sleep(1000);
    assert.ok(processAlive(app.pid), 'the program ended with its page');
    assert.ok(processAlive(after), 'the new page process ended at once');
  } finally {
    await app.close();
  }
});
