#!/usr/bin/env node
// Interface benchmark in headless Chromium, each figure beside a baseline measured in the same run:
//
//  - load to first paint: the interface (first contentful paint, and the moment its question box is
//    on screen) beside a blank page with one line of text;
//  - streaming: the highest rate of "generation-token" events the page shows without falling
//    behind, beside a plain page that appends each piece to a text node.
//
// usage: node bench/ui_bench.mjs [--quick] [OUT_DIR] [RUNS]
//   OUT_DIR: the built interface (default build/out; built afresh into a temporary folder if missing),
//   or the build folder holding it in out/ (as bench/run passes it)
//   RUNS: 5 by default, 2 with --quick
// Ends with RESULT lines (bench/README.md).
import { existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildTemp, startBrowser, startServer } from '../ui/test/support/harness.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const QUICK = args[0] === '--quick';
if (QUICK) args.shift();
const givenOut = args[0] ?? resolve(root, 'build', 'out');
const outArg = existsSync(resolve(givenOut, 'out', 'index.html')) ? resolve(givenOut, 'out') : givenOut;
const RUNS = Number(args[1] ?? (QUICK ? 2 : 5));

/** A step streams for this long at its rate: one word a piece, paragraphs of 60 words. */
const STEP_SECONDS = 1.5;
const RATES = [250, 500, 1000, 2000, 4000, 8000, 16000, 32000];
/**
 * A rate is kept up with when, in at least two of three tries, 95 % of frames show every piece
 * that arrived more than this long ago, and the last piece is on screen within this time too.
 */
const MAX_LAG_MS = 100;
const TRIES = 3;

const BLANK = `<!doctype html><html lang="ru"><head><meta charset="utf-8"><title>Пусто</title></head>
<body><p>Вестрион</p></body></html>`;

const APPEND = `<!doctype html><html lang="ru"><head><meta charset="utf-8"><title>Поток</title></head>
<body><pre id="out"></pre><script src="/__bench/append.js"></script></body></html>`;
const APPEND_JS = `
const text = document.getElementById('out').appendChild(document.createTextNode(''));
window.__sink = (pieces) => { for (const p of pieces) text.appendData(p); };
// Pieces arrive whole, so counting the words added since the last look is exact.
let counted = 0, words = 0;
window.__shownWords = () => {
  const fresh = text.data.slice(counted);
  counted = text.data.length;
  words += fresh.split(/\\s+/).filter(Boolean).length;
  return words;
};`;

// Runs in the page: streams `rate` pieces a second through window.__sink for `seconds`, from a
// timer every 4 ms (as the program's shell flushes events from an idle callback), and samples on
// every frame how long the oldest piece not yet on screen has waited. The pieces are the words of
// an answer in paragraphs, so the count of words shown is the count of pieces shown.
const STREAM = `
const [rate, seconds] = arguments;
const done = arguments[arguments.length - 1];
const words = ['Откладывайте', 'часть', 'дохода', 'сразу', 'после', 'зарплаты', 'и', 'держите', 'её', 'на', 'отдельном', 'счёте'];
const piece = (i) => words[i % words.length] + (i % 60 === 59 ? '.\\n\\n' : ' ');
const total = Math.round(rate * seconds);
const sentAt = new Float64Array(total);
let sent = 0, lastSentAt = 0;
const lags = [];
const start = performance.now();
const tick = () => {
  const now = performance.now();
  const due = Math.min(total, Math.floor(((now - start) / 1000) * rate));
  if (due > sent) {
    const batch = [];
    for (let i = sent; i < due; i++) { batch.push(piece(i)); sentAt[i] = now; }
    sent = due;
    window.__sink(batch);
  }
  if (sent < total) setTimeout(tick, 4);
  else lastSentAt = performance.now();
};
const frame = () => {
  const now = performance.now();
  const shown = window.__shownWords();
  lags.push(shown < sent ? now - sentAt[shown] : 0);
  const p95 = () => lags.sort((a, b) => a - b)[Math.floor(lags.length * 0.95)];
  if (shown >= total) {
    done({ lag: p95(), tail: now - lastSentAt, sending: lastSentAt - start, ideal: seconds * 1000 });
  } else if (now - start > seconds * 1000 * 3 + 3000) {
    done({ lag: Infinity, tail: Infinity, sending: lastSentAt - start, ideal: seconds * 1000 });
  } else {
    requestAnimationFrame(frame);
  }
};
setTimeout(tick, 0);
requestAnimationFrame(frame);`;

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

async function paintTimes(driver, url) {
  await driver.get('about:blank');
  await driver.get(url);
  return driver.wait(async () => {
    return driver.executeScript(`
      const fcp = performance.getEntriesByName('first-contentful-paint')[0];
      const drawn = window.__mock ? window.__mock.marks.interfaceDrawn : 0;
      return fcp && drawn !== undefined ? { fcp: fcp.startTime, drawn } : null;`);
  }, 20000);
}

/** Highest rate of the ladder that `prepare` + stream keeps up with. */
async function sustainedRate(driver, prepare) {
  let best = 0;
  const steps = [];
  for (const rate of RATES) {
    const tries = [];
    while (tries.filter((t) => t.kept).length < 2 && tries.filter((t) => !t.kept).length < 2 && tries.length < TRIES) {
      await prepare();
      await driver.manage().setTimeouts({ script: (STEP_SECONDS * 3 + 10) * 1000 });
      let r;
      try {
        r = await driver.executeAsyncScript(STREAM, rate, STEP_SECONDS);
      } catch (e) {
        // The page stopped answering: as far behind as it gets.
        r = { lag: Infinity, tail: Infinity, sending: Infinity, ideal: STEP_SECONDS * 1000 };
      }
      const kept = r.lag <= MAX_LAG_MS && r.tail <= MAX_LAG_MS && r.sending <= r.ideal * 1.1 + 50;
      tries.push({ ...r, kept });
      if (process.env.UI_BENCH_VERBOSE) console.error(rate, JSON.stringify(r), kept);
    }
    const kept = tries.filter((t) => t.kept).length >= 2;
    const median = (key) =>
      tries.map((t) => t[key]).sort((a, b) => (a === b ? 0 : a < b ? -1 : 1))[Math.floor((tries.length - 1) / 2)];
    steps.push({ rate, lag: median('lag'), tail: median('tail'), kept });
    if (!kept) break;
    best = rate;
  }
  return { best, steps };
}

async function main() {
  const dir = existsSync(resolve(outArg, 'index.html')) ? resolve(outArg) : await buildTemp();
  const server = await startServer({
    dir,
    extra: {
      '/__bench/blank.html': { type: 'text/html; charset=utf-8', body: BLANK },
      '/__bench/append.html': { type: 'text/html; charset=utf-8', body: APPEND },
      '/__bench/append.js': { type: 'text/javascript; charset=utf-8', body: APPEND_JS },
    },
  });
  const { driver, close } = await startBrowser();
  try {
    server.setScenario({ status: { state: 'ready' }, generate: { mode: 'manual' } });
    const blank = [];
    const page = [];
    for (let i = 0; i < RUNS; i++) {
      // interleaved, so that drift of the machine hits both alike
      blank.push((await paintTimes(driver, `${server.url}/__bench/blank.html`)).fcp);
      page.push(await paintTimes(driver, `${server.url}/`));
    }
    const b = median(blank);
    const fcp = median(page.map((p) => p.fcp));
    const drawn = median(page.map((p) => p.drawn));

    const plain = await sustainedRate(driver, async () => {
      await driver.get(`${server.url}/__bench/append.html`);
    });
    let asked = 0;
    const app = await sustainedRate(driver, async () => {
      await driver.get(`${server.url}/`);
      await driver.executeScript(`
        const box = document.querySelector('#question');
        // The finished blocks of a streaming answer keep their nodes until the next block ends:
        // their words are counted once per rendering.
        const counts = new WeakMap();
        const wordsOf = (el) => (el.textContent.match(/\\S+/g) ?? []).length;
        window.__shownWords = () => {
          const md = document.querySelector('article.answer .markdown');
          if (!md) return 0;
          const parts = md.querySelectorAll(':scope > .markdown-part');
          if (parts.length !== 2) return wordsOf(md);
          const key = parts[0].firstChild;
          let finished = key ? counts.get(key) : 0;
          if (finished === undefined) counts.set(key, (finished = wordsOf(parts[0])));
          return finished + wordsOf(parts[1]);
        };
        window.__sink = (pieces) => window.__mock.deliver('generation-token', pieces);`);
      await driver.findElement({ css: '#question' }).sendKeys('Как составить бюджет?\n');
      asked++;
      await driver.wait(() => driver.executeScript('return window.__mock.generation.active'), 10000);
    });

    const pad = (s, n) => String(s).padEnd(n);
    const num = (v, n, d = 1) => (Number.isFinite(v) ? v.toFixed(d) : '∞').padStart(n);
    console.log(`Load to first paint, median of ${RUNS} (ms from navigation start):`);
    console.log(`  ${pad('blank page, first paint', 44)}${num(b, 9)}`);
    console.log(`  ${pad('interface, first paint', 44)}${num(fcp, 9)}   ratio ${num(fcp / b, 6, 2)}`);
    console.log(`  ${pad('interface, question box on screen', 44)}${num(drawn, 9)}   ratio ${num(drawn / b, 6, 2)}`);
    console.log('');
    console.log(`Streaming: a word a piece, paragraphs of 60 words, ${STEP_SECONDS} s per rate; kept up = in 2 of ${TRIES} tries, 95 % of frames show all but the last ${MAX_LAG_MS} ms (lag: median of the tries' 95th percentiles):`);
    for (const [name, result] of [['plain append loop', plain], ['interface (Markdown, per frame)', app]]) {
      for (const s of result.steps) {
        console.log(`  ${pad(name, 32)}${num(s.rate, 8, 0)} events/s   lag ${num(s.lag, 8)} ms   tail ${num(s.tail, 8)} ms   ${s.kept ? 'kept up' : 'fell behind'}`);
      }
    }
    const top = (r) => (r.best === RATES[RATES.length - 1] ? `≥ ${r.best}` : `${r.best}`);
    console.log(`  ${pad('sustained: plain append loop', 44)}${top(plain).padStart(9)} events/s`);
    console.log(`  ${pad('sustained: interface', 44)}${top(app).padStart(9)} events/s   ratio ${num(app.best / plain.best, 6, 3)}`);
    void asked;
    const result = (name, ours, baseline, unit, what) =>
      console.log(`RESULT name=${name} ours=${ours.toPrecision(4)}${unit} baseline=${baseline.toPrecision(4)}${unit} ` +
        `ratio=${(ours / baseline).toPrecision(4)} target=- what="${what}"`);
    result('ui.first_paint', fcp, b, 'ms', `interface first paint beside a blank page, median of ${RUNS}`);
    result('ui.interactive', drawn, b, 'ms', `interface question box on screen beside a blank page's first paint`);
    result('ui.streaming', app.best, plain.best, '', 'events/s the interface shows without falling behind beside a plain append loop');
  } finally {
    await close();
    await server.close();
  }
}

main().catch((e) => {
  console.error(`ui_bench: ${e.stack ?? e}`);
  process.exit(1);
});
