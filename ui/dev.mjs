// `npm run dev`: the interface with the mock command bridge on http://127.0.0.1:3000/, rebuilt
// when a source file changes (reload the page to see it). Nothing of the program is needed.
//
//   npm run dev [-- --port N] [-- --scenario ready|first-start|failed|update]
import { watch } from 'node:fs';
import { mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildInterface } from './build.mjs';
import { startServer } from './test/support/harness.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : fallback;
};
const port = Number(option('port', 3000));
const GB = 1024 ** 3;
const reply = [
  '## План на месяц',
  '',
  'Начните с **учёта расходов**: две-три недели записывайте всё, что тратите.',
  '',
  '| Статья | Доля дохода |',
  '|---|--:|',
  '| Обязательные расходы | 50 % |',
  '| Желания | 30 % |',
  '| Накопления | 20 % |',
  '',
  '1. Заведите отдельный счёт для подушки безопасности.',
  '2. Настройте автоперевод в день зарплаты.',
  '',
  'Подробнее — на [сайте](https://quorvex.ru/) или в любом учебнике по личным финансам.',
].join('\n');
const download = (p) => ({ state: 'downloading', downloaded: Math.round(4.7 * GB * p / 100), total: Math.round(4.7 * GB), percent: p });
const scenarios = {
  ready: { status: { state: 'ready' } },
  'first-start': {
    status: { state: 'loading' },
    statusScript: [
      ...[0, 8, 17, 33, 52, 71, 89, 100].map((p) => ({ afterMs: 1200, status: download(p) })),
      { afterMs: 800, status: { state: 'loading' } },
      { afterMs: 2000, status: { state: 'ready' } },
    ],
  },
  failed: { status: { state: 'failed', error: "GET http://127.0.0.1:8765/model-manifest.json: Couldn't connect to server" } },
  update: { status: { state: 'ready' }, update: '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08' },
};
const name = option('scenario', 'ready');
if (!scenarios[name]) {
  console.error(`unknown scenario ${name}; one of: ${Object.keys(scenarios).join(', ')}`);
  process.exit(1);
}

const out = join(await mkdtemp(join(tmpdir(), 'vestrion-dev-')), 'out');
await buildInterface({ out, dev: true });
const server = await startServer({ dir: out, port });
server.setScenario({ id: 'dev', ...scenarios[name], generate: { mode: 'auto', reply, pieceMs: 25 } });
console.log(`Вестрион (mock bridge, scenario ${name}): ${server.url}/`);

let pending = null;
watch(join(dirname(fileURLToPath(import.meta.url)), 'src'), { recursive: true }, () => {
  clearTimeout(pending);
  pending = setTimeout(async () => {
    try {
      await buildInterface({ out, dev: true });
      console.log('rebuilt; reload the page');
    } catch (e) {
      console.error(e.message);
    }
  }, 150);
});
