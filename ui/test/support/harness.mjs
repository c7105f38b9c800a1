// Serves a built interface over loopback HTTP with the mock command bridge in front of it, and
// drives Debian's headless Chromium through chromedriver. Used by the browser tests, the benchmark
// and `npm run dev`; written as plain JavaScript so that all three can load it as it is.
//
// The server answers the way the program's own scheme handler does: the same lookup order for
// paths and the same Content-Security-Policy on pages, made from the digests of the folder's
// scripts, so a page that breaks under the program's policy breaks here too.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtemp, readFile, readdir, rm, mkdir, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const here = dirname(fileURLToPath(import.meta.url));
export const uiDir = resolve(here, '..', '..');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.txt': 'text/plain; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

async function listFiles(dir, base = dir) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...(await listFiles(full, base)));
    else out.push(full);
  }
  return out;
}

/** The digests the program's store keeps: one per script, in byte order of the scripts' paths. */
export async function scriptDigests(dir) {
  const files = (await listFiles(dir)).filter((f) => f.endsWith('.js'));
  const paths = files.map((f) => ({ f, p: '/' + f.slice(dir.length + 1).split(sep).join('/') }));
  paths.sort((a, b) => Buffer.compare(Buffer.from(a.p), Buffer.from(b.p)));
  const digests = [];
  for (const { f } of paths) digests.push(`'sha256-${createHash('sha256').update(await readFile(f)).digest('base64')}'`);
  return digests;
}

/** The policy the program serves its pages with. */
export function contentSecurityPolicy(digests) {
  return [
    "default-src 'none'",
    ['script-src', "'self'", ...digests].join(' '),
    "style-src 'self'",
    "img-src 'self' data:",
    "media-src 'self' data:",
    "font-src 'self'",
    "connect-src 'self'",
    "manifest-src 'self'",
    "base-uri 'none'",
    "form-action 'none'",
    "frame-src 'none'",
    "frame-ancestors 'none'",
    "object-src 'none'",
    "worker-src 'none'",
  ].join('; ');
}

let mockBundle = null;

/** The mock bridge as one classic script. */
export async function buildMock() {
  if (!mockBundle) {
    const result = await esbuild.build({
      absWorkingDir: uiDir,
      entryPoints: [join(uiDir, 'test/mock/bridge.ts')],
      bundle: true,
      format: 'iife',
      target: ['chrome110', 'safari16'],
      write: false,
      logLevel: 'warning',
    });
    mockBundle = result.outputFiles[0].text;
  }
  return mockBundle;
}

/** Builds the interface into a fresh temporary folder (when no built folder is given). */
export async function buildTemp() {
  const { buildInterface } = await import(join(uiDir, 'build.mjs'));
  const dir = await mkdtemp(join(tmpdir(), 'vestrion-ui-'));
  await buildInterface({ out: join(dir, 'out') });
  return join(dir, 'out');
}

/**
 * Serves `dir`. `extra` maps request paths to {type, body} answered as they are (benchmark pages).
 * With `mock` (the default) index.html gets the mock bridge as its first script.
 */
export async function startServer({ dir, mock = true, extra = {}, port = 0 }) {
  const digests = await scriptDigests(dir);
  const mockScript = mock ? await buildMock() : '';
  let scenario = {};
  let scenarioCounter = 0;
  const policy = contentSecurityPolicy(digests);

  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://localhost');
      let path = decodeURIComponent(url.pathname);
      if (extra[path]) {
        res.writeHead(200, { 'Content-Type': extra[path].type, 'Cache-Control': 'no-store' });
        res.end(extra[path].body);
        return;
      }
      if (path === '/__mock/bridge.js') {
        res.writeHead(200, { 'Content-Type': TYPES['.js'], 'Cache-Control': 'no-store' });
        res.end(`window.__mockScenario = ${JSON.stringify(scenario)};\n${mockScript}`);
        return;
      }
      // The program's lookup: path, path.html, path/index.html, then the application page.
      if (path.endsWith('/')) path = path.slice(0, -1);
      path = path.replace(/^\//, '') || 'index.html';
      let body = null;
      let served = null;
      for (const candidate of [path, `${path}.html`, `${path}/index.html`, 'index.html']) {
        const file = resolve(dir, candidate);
        if (!file.startsWith(dir + sep)) continue;
        try {
          body = await readFile(file);
          served = candidate;
          break;
        } catch {
          // next candidate
        }
      }
      if (!body) {
        res.writeHead(404);
        res.end();
        return;
      }
      const type = TYPES[extname(served)] ?? 'application/octet-stream';
      const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
      if (type.startsWith('text/html')) {
        headers['Content-Security-Policy'] = policy;
        if (mock && served === 'index.html') {
          body = Buffer.from(body.toString('utf8').replace('<head>', '<head>\n  <script src="/__mock/bridge.js"></script>'));
        }
      }
      res.writeHead(200, headers);
      res.end(body);
    } catch (e) {
      res.writeHead(500);
      res.end(String(e));
    }
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    policy,
    /** The next page load uses this scenario, with fresh stored documents (unless it names its own id). */
    setScenario(s) {
      scenario = { id: `s${++scenarioCounter}-${Date.now()}`, ...s };
    },
    close: () => new Promise((r) => server.close(r)),
  };
}

/** A loopback port nothing listens on at the moment. */
export async function freePort() {
  const s = createNetServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

/** Polls `check` until it returns something truthy; returns that. */
export async function poll(check, ms, what) {
  const deadline = Date.now() + ms;
  let last;
  let lastError;
  while (Date.now() < deadline) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      lastError = e;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out after ${ms} ms waiting for ${what}` +
    (lastError ? `: ${lastError.message}` : ` (last value ${JSON.stringify(last)})`));
}

export const CHROMIUM = process.env.VESTRION_CHROMIUM ?? '/usr/bin/chromium';
export const CHROMEDRIVER = process.env.VESTRION_CHROMEDRIVER ?? '/usr/bin/chromedriver';

/**
 * Starts chromedriver on a free loopback port and a headless Chromium session through it.
 * Returns { driver, close }.
 */
export async function startBrowser({ width = 1000, height = 800, reducedMotion = false } = {}) {
  const { Builder, Capabilities } = await import('selenium-webdriver');
  const port = await freePort();
  const profile = await mkdtemp(join(tmpdir(), 'vestrion-chromium-'));
  const driverProcess = spawn(CHROMEDRIVER, [`--port=${port}`, '--allowed-ips=127.0.0.1', '--log-level=OFF'], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let driverError = '';
  driverProcess.stderr.on('data', (d) => (driverError += d));
  const base = `http://127.0.0.1:${port}`;
  try {
    await poll(async () => (await fetch(`${base}/status`)).ok, 20000, 'chromedriver');
  } catch (e) {
    driverProcess.kill('SIGKILL');
    throw new Error(`${e.message} ${driverError}`);
  }
  const args = [
    '--headless=new',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-dev-shm-usage',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-extensions',
    '--disable-features=Translate,MediaRouter,OptimizationHints',
    '--autoplay-policy=no-user-gesture-required',
    '--mute-audio',
    '--force-device-scale-factor=1',
    '--hide-scrollbars=false',
    '--lang=ru-RU',
    `--user-data-dir=${profile}`,
    `--window-size=${width},${height}`,
  ];
  if (reducedMotion) args.push('--force-prefers-reduced-motion');
  const caps = new Capabilities();
  caps.setBrowserName('chrome');
  caps.set('goog:chromeOptions', { binary: CHROMIUM, args });
  caps.set('goog:loggingPrefs', { browser: 'ALL' });
  let driver;
  try {
    driver = await new Builder().usingServer(base).withCapabilities(caps).build();
  } catch (e) {
    driverProcess.kill('SIGKILL');
    await rm(profile, { recursive: true, force: true });
    throw e;
  }
  await setViewport(driver, width, height);
  return {
    driver,
    async close() {
      try {
        await driver.quit();
      } catch {
        // the session may already be gone
      }
      driverProcess.kill('SIGTERM');
      await new Promise((r) => (driverProcess.exitCode !== null ? r() : driverProcess.once('exit', r)));
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/** Sizes the window so that the page itself (not the window around it) is width × height. */
export async function setViewport(driver, width, height) {
  for (let i = 0; i < 3; i++) {
    const [w, h] = await driver.executeScript('return [window.innerWidth, window.innerHeight]');
    if (w === width && h === height) return;
    const rect = await driver.manage().window().getRect();
    await driver.manage().window().setRect({ width: rect.width + width - w, height: rect.height + height - h });
  }
}

/** Where screenshots go: VESTRION_UI_SCREENSHOTS, else build/ui-screenshots of the checkout. */
export const screenshotDir = process.env.VESTRION_UI_SCREENSHOTS ?? resolve(uiDir, '..', 'build', 'ui-screenshots');

export async function screenshot(driver, name) {
  await mkdir(screenshotDir, { recursive: true });
  const png = await driver.takeScreenshot();
  const file = join(screenshotDir, `${name}.png`);
  await writeFile(file, Buffer.from(png, 'base64'));
  return file;
}
