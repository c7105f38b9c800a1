// What the end-to-end tests need around the real program: a virtual X display, the model server
// (scripts/serve-models) on loopback serving the generated models, and the automation build of the
// window program driven through Debian's WebKitWebDriver with the interface's WebDriver client.
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { copyFile, mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
// Shared with the interface's browser tests.
import { freePort, poll } from '../../ui/test/support/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = resolve(here, '..', '..');
export const buildDir = resolve(process.env.VESTRION_BUILD_DIR ?? join(sourceDir, 'build'));
export const screenshotDir = process.env.VESTRION_E2E_SCREENSHOTS ?? join(buildDir, 'e2e-screenshots');

// The client library of the interface's browser tests, as ui/package-lock.json pins it.
const uiRequire = createRequire(join(sourceDir, 'ui', 'package.json'));
const { Capabilities, By, Key, WebDriver, until } = uiRequire('selenium-webdriver');
const { Executor, HttpClient } = uiRequire('selenium-webdriver/http');
export { By, Key, until };
export { poll };

export const DRIVER = process.env.VESTRION_WEBKIT_DRIVER ?? '/usr/bin/WebKitWebDriver';
export const IDENTIFIER = 'ru.quorvex.local';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

async function stopChild(child, signal = 'SIGTERM') {
  if (!child || exited(child)) return;
  child.kill(signal);
  await Promise.race([new Promise((r) => child.once('exit', r)), sleep(5000)]);
  if (!exited(child)) {
    child.kill('SIGKILL');
    await new Promise((r) => child.once('exit', r));
  }
}

/** A virtual display of its own: Xvfb picks a free number and tells it. */
export async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let text = '';
  const display = await new Promise((resolveDisplay, reject) => {
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolveDisplay(`:${text.trim()}`);
    });
    xvfb.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  // The number arrives before the server reliably takes connections.
  await poll(() => spawnSync('xdpyinfo', ['-display', display], { stdio: 'ignore' }).status === 0, 10000, 'Xvfb');
  return { display, close: () => stopChild(xvfb) };
}

/**
 * The generated models under their default remote names in a folder of the run, served by
 * scripts/serve-models with its test controls. `chat` replaces the small chat model's source.
 */
export async function startModelServer(root, served = {}) {
  const models = join(buildDir, 'test-models');
  const folder = join(root, 'server');
  await mkdir(folder, { recursive: true });
  const files = { 'model-s.gguf': 'chat.gguf', 'model-m.gguf': 'chat-b.gguf', 'embed.gguf': 'embed.gguf',
    'tts.onnx': 'voice.onnx', 'tts.onnx.json': 'voice.onnx.json', ...served };
  for (const [name, source] of Object.entries(files)) await copyFile(join(models, source), join(folder, name));
  const portFile = join(root, 'server.port');
  let server;
  let port;
  const start = async () => {
    server = spawn('python3', [join(sourceDir, 'scripts', 'serve-models'), folder, String(port ?? 0),
      '--port-file', portFile, '--control', '--parent-pid', String(process.pid)], { stdio: ['ignore', 'ignore', 'inherit'] });
    port = await poll(async () => {
      if (exited(server)) throw new Error('serve-models exited at start');
      return existsSync(portFile) ? Number(readFileSync(portFile, 'utf8').trim()) : 0;
    }, 20000, 'serve-models');
  };
  await start();
  const base = () => `http://127.0.0.1:${port}/`;
  const control = async (what, body = '') => {
    const res = await fetch(`${base()}__control/${what}`, { method: 'POST', body: typeof body === 'string' ? body : JSON.stringify(body) });
    if (!res.ok) throw new Error(`serve-models control ${what}: ${res.status}`);
    return res.text();
  };
  return {
    folder,
    url: base,
    control,
    /** How often the program asked for /NAME. */
    count: async (name) => Number(await control('count', `/${name}`)),
    fault: (path, fault) => control('fault', { path, ...fault }),
    clear: () => control('clear'),
    /** Rewrites the manifest for the folder as it is now. */
    manifest: () => control('manifest'),
    /** Stops the server; `start` brings it back on the same port. */
    async stop() {
      await stopChild(server);
      await rm(portFile, { force: true });
    },
    start,
    close: () => stopChild(server),
  };
}

/** Children of a process, from the kernel's list. */
function childrenOf(pid) {
  try {
    const tasks = readdirSync(`/proc/${pid}/task`);
    const out = [];
    for (const t of tasks) {
      const text = readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').trim();
      if (text) out.push(...text.split(/\s+/).map(Number));
    }
    return out;
  } catch {
    return [];
  }
}

export function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return !readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ');
  } catch {
    return false;
  }
}

/**
 * Starts `program` (default: the automation build) through its own WebKitWebDriver and opens a
 * WebDriver session on the program's one window. `env` is the program's environment on top of the
 * display, the data folder and the model server's address.
 */
export async function startProgram({ display, dataHome, serverUrl, program, browserName = 'vestrion', env = {}, sessionTimeout = 60000 }) {
  const port = await freePort();
  const driverEnv = {
    ...process.env,
    DISPLAY: display,
    XDG_DATA_HOME: dataHome,
    XDG_CACHE_HOME: join(dataHome, 'cache'),
    VESTRION_TEST_MODEL_BASE_URL: serverUrl,
    // Below the medium tier's memory, so "automatic" means the small model.
    VESTRION_TEST_TOTAL_MEMORY: String(8 * 1024 ** 3),
    // No sound card or sound server is needed, and none is used where there is one: with every
    // device sink ranked out, GStreamer's automatic audio sink (which WebKitGTK plays through)
    // takes its fake sink, which still runs the clock, so audio plays, reports its duration and ends.
    GST_PLUGIN_FEATURE_RANK: 'pulsesink:NONE,pipewiresink:NONE,alsasink:NONE,jackaudiosink:NONE,oss4sink:NONE,osssink:NONE',
    ...env,
  };
  const driverProcess = spawn(DRIVER, [`--port=${port}`, '--host=127.0.0.1'], {
    env: driverEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let driverLog = '';
  driverProcess.stdout.on('data', (d) => (driverLog += d));
  driverProcess.stderr.on('data', (d) => (driverLog += d));
  const base = `http://127.0.0.1:${port}`;
  try {
    await poll(async () => (await fetch(`${base}/status`)).ok, 20000, 'WebKitWebDriver');
  } catch (e) {
    await stopChild(driverProcess, 'SIGKILL');
    throw new Error(`${e.message}\n${driverLog}`);
  }
  const caps = new Capabilities();
  // The name the automation build gives its sessions; the driver matches it when it is asked for.
  if (browserName) caps.setBrowserName(browserName);
  caps.set('webkitgtk:browserOptions', { binary: program ?? join(buildDir, 'vestrion-automation'), args: [] });
  const started = Date.now();
  let driver;
  try {
    driver = await Promise.race([
      WebDriver.createSession(new Executor(new HttpClient(base)), caps),
      sleep(sessionTimeout).then(() => { throw new Error(`no WebDriver session within ${sessionTimeout} ms`); }),
    ]);
  } catch (e) {
    const pids = childrenOf(driverProcess.pid);
    for (const pid of pids) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    await stopChild(driverProcess, 'SIGKILL');
    e.driverLog = driverLog;
    e.programPids = pids;
    throw e;
  }
  const pid = (await poll(() => childrenOf(driverProcess.pid)[0], 5000, 'the program under the driver'));
  return {
    driver,
    pid,
    sessionMs: Date.now() - started,
    driverLog: () => driverLog,
    /** Ends everything of this start that still runs. */
    async close() {
      if (processAlive(pid)) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
      }
      await stopChild(driverProcess);
    },
  };
}

/** Asks the window manager's way for the window to close (WM_DELETE_WINDOW), as a user's click on ×. */
export function requestClose(display, pid) {
  const r = spawnSync('python3', [join(here, 'close_window.py'), String(pid)], {
    env: { ...process.env, DISPLAY: display },
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`close_window.py: ${r.stderr}`);
}

export async function screenshot(driver, name) {
  await mkdir(screenshotDir, { recursive: true });
  const png = await driver.takeScreenshot();
  const file = join(screenshotDir, `${name}.png`);
  await writeFile(file, Buffer.from(png, 'base64'));
  return file;
}

/** A fresh folder under the run's TMPDIR (build/test-tmp under ctest). */
export function tempRoot(prefix) {
  return mkdtemp(join(process.env.TMPDIR || tmpdir(), prefix));
}

export const appData = (dataHome, ...parts) => join(dataHome, IDENTIFIER, ...parts);

export async function readJson(path) {
  return JSON.parse(await readFile(path, 'utf8'));
}

export async function listModels(dataHome) {
  try {
    return (await readdir(appData(dataHome, 'models'))).sort();
  } catch {
    return [];
  }
}

export { sleep, rm };
