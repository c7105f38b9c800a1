// The whole program as a user meets it: the automation build of the real window under Xvfb, driven
// through WebKitWebDriver, against scripts/serve-models serving the generated models, in a fresh
// data folder. Each step checks the page and the files on disk and leaves screenshots in
// build/e2e-screenshots/.
//
// The steps build on each other and run in order. VESTRION_E2E_STEPS picks some (the smoke run of
// CI: "1,2,5"); the steps in between that a picked step needs are not run, the picked ones still
// are, so a step never relies on what an unpicked step did.
import { createHash } from 'node:crypto';
import { readdirSync } from 'node:fs';
import { copyFile, mkdir, readFile, rename, stat, writeFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  appData, buildDir, By, Key, listModels, poll, processAlive, readJson, requestClose, rm, screenshot, sleep,
  startModelServer, startProgram, startXvfb, tempRoot,
} from './harness.mjs';

const picked = new Set((process.env.VESTRION_E2E_STEPS ?? '1,2,3,4,5,6,7,8').split(',').map((s) => Number(s.trim())));
const step = (n, name, body) => test(`step ${n}: ${name}`, { skip: !picked.has(n) }, async (t) => {
  const started = Date.now();
  try {
    await body(t);
  } finally {
    timings.push([n, Date.now() - started]);
  }
});

const timings = [];
let root;
let xvfb;
let server;
let dataHome;
let app;

const sha256 = async (path) => createHash('sha256').update(await readFile(path)).digest('hex');

async function start(options = {}) {
  app = await startProgram({ display: xvfb.display, dataHome, serverUrl: server.url(), ...options });
  return app;
}

async function closeProgram() {
  if (!app) return;
  const { pid } = app;
  requestClose(xvfb.display, pid);
  await poll(() => !processAlive(pid), 15000, 'the program to end after the close request');
  await app.close();
  app = null;
  // Its files (the data folder's lock among them) are closed only once every thread has ended;
  // the main thread, which shows the process ended, may go first. A start before then finds the
  // folder still held.
  const threadsLeft = () => { try { return readdirSync(`/proc/${pid}/task`).length; } catch { return 0; } };
  await poll(() => threadsLeft() <= 1, 15000, 'every thread of the program to end');
}

// ---- the page ----

/** What `promise` gives, or a failure saying `what` did not come within `ms`. */
const within = (ms, promise, what) => {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} did not come within ${ms / 1000} s`)), ms); }),
  ]).finally(() => clearTimeout(timer));
};

// A WebDriver call that does not return within a minute fails as such: a poll looks at its bound
// only between calls, so one call that hangs would stretch any wait far past it, unexplained.
const js = (body, ...args) => within(60000, app.driver.executeScript(body, ...args), 'the answer of a WebDriver call');

const exists = (path) => stat(path).then(() => true, () => false);

/** Runs `body` (a function body) in the page until it returns something truthy. */
function waitPage(body, what, ms = 60000) {
  return poll(() => js(body), ms, what);
}

async function element(css, ms = 30000) {
  return poll(async () => (await app.driver.findElements(By.css(css)))[0], ms, `element ${css}`);
}

async function click(css) {
  const el = await element(css);
  await poll(() => el.isEnabled(), 30000, `${css} to be enabled`);
  await el.click();
}

async function shot(name) {
  await sleep(300); // transitions settle
  await screenshot(app.driver, name);
}

const modelState = () => js("return document.querySelector('[data-testid=model-badge]')?.className.match(/state-(\\w+)/)?.[1] ?? null");

async function waitReady(ms = 120000) {
  await waitPage("return document.querySelector('[data-testid=model-badge].state-ready') && !document.querySelector('#question').disabled", 'the model to be ready', ms);
}

// From here on, every event of the kinds the steps look at is copied, in order, as the page gets it.
async function recordEvents() {
  await js(`
    if (window.__e2eEvents) return;
    window.__e2eEvents = [];
    for (const name of ['model-status', 'generation-token', 'model-update-available'])
      window.vestrion.listen(name, ({ event, payload }) => window.__e2eEvents.push([event, payload]));
  `);
}

/** Calls a command through the page's bridge; a rejection comes back as { rejected }. */
const invoke = (cmd, args = {}) => app.driver.executeAsyncScript(
  'const done = arguments[arguments.length - 1]; window.vestrion.invoke(arguments[0], arguments[1]).then(done, (e) => done({ rejected: String(e) }));',
  cmd, args);

const events = (name) => js('return window.__e2eEvents.filter((e) => e[0] === arguments[0]).map((e) => e[1])', name);

async function ask(question) {
  const box = await element('#question');
  await box.sendKeys(question);
  await box.sendKeys(Key.ENTER);
}

const answers = () => js("return [...document.querySelectorAll('article.answer')].map((a) => ({ status: a.dataset.status, text: a.querySelector('.markdown')?.textContent ?? a.textContent }))");

/**
 * The status the answer at `index` ends with. Where it does not end within two minutes, the
 * failure says what the page saw: whether the question went out, the pieces that came, whether
 * the stop was pressed, what the composer shows.
 */
async function waitStopped(index, piecesBefore) {
  try {
    return await waitPage(
      `const a = document.querySelectorAll('article.answer')[${index}]; return a && a.dataset.status !== 'streaming' && !a.classList.contains('is-streaming') && a.dataset.status`,
      'the stopped answer', 120000);
  } catch (e) {
    const seen = await within(30000, js(`return {
        answer: document.querySelectorAll('article.answer')[${index}]?.outerHTML.slice(0, 300) ?? null,
        pieces: window.__e2eEvents.filter((e) => e[0] === 'generation-token').slice(${piecesBefore}).map((e) => e[1]),
        stopPressed: window.__e2eStopPressed ?? null,
        composer: document.querySelector('#composer-status')?.textContent ?? null,
        question: document.querySelector('#question')?.value ?? null,
      }`), 'the page\'s answer').catch((err) => `the page could not be read: ${err.message}`);
    throw new Error(`${e.message}; the page saw ${JSON.stringify(seen)}`);
  }
}

async function conversations() {
  const doc = await readJson(appData(dataHome, 'conversations.json'));
  return doc;
}

/** The messages of the one saved conversation that holds `question`. */
async function savedConversationWith(question) {
  const doc = await conversations();
  const list = doc.conversations ?? doc;
  const conv = list.find((c) => c.messages?.some((m) => m.content === question));
  assert.ok(conv, `no saved conversation holds "${question}": ${JSON.stringify(doc).slice(0, 400)}`);
  return conv;
}

// ---- the run ----

before(async () => {
  root = await tempRoot('vestrion-e2e-');
  dataHome = `${root}/data`;
  xvfb = await startXvfb();
  server = await startModelServer(root, SERVED);
});

after(async () => {
  if (app) await app.close();
  await server?.close();
  await xvfb?.close();
  if (root) await rm(root, { recursive: true, force: true });
  console.log(`step times (ms): ${timings.map(([n, ms]) => `${n}=${ms}`).join(' ')}`);
});

const QUESTION = 'Как начать вести семейный бюджет?';
// Scripted models, so that an answer is short and ends by itself: the small one answers with fifteen
// words whatever is asked, the medium one with a few bytes, among them a letter split over two
// tokens. Random-weight models would write until maxTokens.
const SERVED = { 'model-s.gguf': 'chat-story.gguf', 'model-m.gguf': 'chat-split.gguf' };
const STORY = 'One two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen';
// The first answer waits for the knowledge base's vectors, which a small machine computes slowly.
const FIRST_ANSWER_MS = 600000;

step(1, 'first start: the download is shown, then the model is ready; embedding and voice follow', async () => {
  // Slow enough to be seen: the page must show the progress while the bytes arrive.
  await server.fault('/model-s.gguf', { kind: 'slow', piece: 64 * 1024, interval: 0.05 });
  await start();
  await recordEvents();
  const progress = await waitPage(
    "const p = document.querySelector('[data-testid=model-panel][data-state=downloading] [data-testid=download-progress]'); return p && /\\d+ %/.test(p.textContent) && p.textContent",
    'the download progress');
  assert.match(progress, /МБ|КБ|ГБ/);
  await shot('1-downloading');
  // The partial download never carries the model's name.
  const during = await listModels(dataHome);
  assert.ok(!during.includes('model-s.gguf'), `model-s.gguf already there while downloading: ${during}`);
  await server.clear();
  await waitReady();
  await shot('1-ready');

  const models = appData(dataHome, 'models');
  assert.equal(await sha256(`${models}/model-s.gguf`), await sha256(`${server.folder}/model-s.gguf`));
  const source = await readJson(`${models}/model-s.source`);
  assert.equal(source.tier, 'small');
  assert.equal(source.hash.toLowerCase(), await sha256(`${server.folder}/model-s.gguf`));
  // The embedding model and the voice arrive in the background, verified, under their names.
  await poll(async () => {
    const names = await listModels(dataHome);
    return ['embed.gguf', 'Piper.onnx', 'Piper.onnx.json'].every((n) => names.includes(n));
  }, 120000, 'the embedding model and the voice on disk');
  assert.equal(await sha256(`${models}/embed.gguf`), await sha256(`${server.folder}/embed.gguf`));
  assert.equal(await sha256(`${models}/Piper.onnx`), await sha256(`${server.folder}/tts.onnx`));
  const names = await listModels(dataHome);
  assert.deepEqual(names.filter((n) => n.endsWith('.part')), []);
  // The page saw the download's progress climb and the end.
  const statuses = await events('model-status');
  const percents = statuses.filter((s) => s.state === 'downloading').map((s) => s.percent);
  assert.ok(percents.length >= 2, `progress events: ${JSON.stringify(percents)}`);
  assert.deepEqual([...percents].sort((a, b) => a - b), percents);
  assert.equal(statuses.at(-1).state, 'ready');
});

step(2, 'a Russian question: the answer streams and is complete when the call ends; stop keeps the part shown', async () => {
  if (!app) {
    await start();
    await recordEvents();
  }
  await waitReady();
  const before = (await events('generation-token')).length;
  // Streaming: text of the answer is on the page while its call still runs, however fast it ends.
  await js(`
    window.__e2eStreamed = 0;
    new MutationObserver(() => {
      const a = document.querySelector('article.answer.is-streaming');
      const n = a ? a.textContent.trim().length : 0;
      if (n > window.__e2eStreamed) window.__e2eStreamed = n;
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  `);
  await ask(QUESTION);
  await waitPage("return document.querySelector('article.answer.is-streaming') || document.querySelector('article.answer[data-status=done]')",
    'the answer to begin');
  await shot('2-streaming');
  await waitPage("return document.querySelector('article.answer[data-status=done]')", 'the finished answer', FIRST_ANSWER_MS);
  const pieces = (await events('generation-token')).slice(before);
  assert.ok(pieces.length > 1, `only ${pieces.length} pieces streamed`);
  assert.ok(await js('return window.__e2eStreamed') > 0, 'no text was shown while the answer streamed');
  const reply = pieces.join('');
  // The page stores the answer as the call's result: every streamed piece, nothing else.
  const saved = await poll(async () => {
    try {
      const conv = await savedConversationWith(QUESTION);
      return conv.messages.at(-1).role === 'assistant' ? conv : null;
    } catch {
      return null;
    }
  }, 20000, 'the saved conversation');
  assert.equal(saved.messages.at(-1).content, reply);
  assert.equal(reply, STORY);
  assert.equal(await js("return document.querySelector('article.answer[data-status=done] .markdown').textContent.trim()"), STORY);
  await shot('2-answer');

  // Stopped once it has begun: the stop button is pressed the moment the first piece reaches the
  // page. The part shown stays, marked as stopped, and the saved reply is that part. The whole
  // answer takes a few milliseconds on a fast machine, so a stop may come too late (the answer
  // ends "done", or the stop reached the page before the answer but the core after its end: the
  // whole story, marked stopped); it is tried again then, and a stop that never takes effect fails.
  const question2 = 'Расскажите очень подробно, по шагам, как накопить на первый взнос по ипотеке.';
  // Each try below is bounded as an answer that starts at once. The knowledge base's vectors are
  // computed in the background once the embedding model is there, and whichever question comes
  // first waits for them: the first answer above, or, where the embedding model was not loaded
  // yet when it searched, this one. So they are there first.
  await poll(() => exists(appData(dataHome, 'models', 'embed-vectors.cache')), FIRST_ANSWER_MS, 'the vector cache');
  await js(`
    window.__e2eStopNext = false;
    if (!window.__e2eStopper) {
      window.__e2eStopper = true;
      window.vestrion.listen('generation-token', () => {
        if (!window.__e2eStopNext) return;
        window.__e2eStopNext = false;
        const button = document.querySelector('[data-action=stop]');
        window.__e2eStopPressed = { at: performance.now(), button: !!button, disabled: !!button?.disabled };
        button.click();
      });
    }
  `);
  let outcome;
  let part;
  for (let attempt = 0; attempt < 3 && !(outcome === 'stopped' && part !== STORY); attempt++) {
    const count = (await events('generation-token')).length;
    const answersBefore = (await answers()).length;
    await js('window.__e2eStopNext = true; window.__e2eStopPressed = null;');
    await ask(question2);
    outcome = await waitStopped(answersBefore, count);
    part = (await events('generation-token')).slice(count).join('');
  }
  assert.equal(outcome, 'stopped', 'the stop never took effect');
  await shot('2-stopped');
  assert.ok(part.length > 0 && part.length < STORY.length && STORY.startsWith(part), `part: ${JSON.stringify(part)}`);
  const shown = await answers();
  assert.equal(shown.at(-1).text.trim(), part.trim());
  assert.match(await js("return [...document.querySelectorAll('article.answer')].at(-1).textContent"), /Ответ остановлен/);
  const conv = await poll(async () => {
    const c = await savedConversationWith(question2).catch(() => null);
    return c && c.messages.at(-1).role === 'assistant' && c.messages.at(-1).status === 'stopped' ? c : null;
  }, 20000, 'the saved stopped answer');
  assert.equal(conv.messages.at(-1).content, part);
});

step(3, '"listen" on a reply plays the WAV: the audio has the data URL and a duration', async () => {
  if (!app) await start();
  await waitReady();
  if (!(await js("return !!document.querySelector('article.answer[data-status=done]')"))) {
    await ask(QUESTION);
    await waitPage("return document.querySelector('article.answer[data-status=done]')", 'an answer', FIRST_ANSWER_MS);
  }
  // Every audio the page plays is noted with what the engine says of it.
  await js(`
    window.__e2eAudio = [];
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      const note = { src: this.src, duration: null, error: null, played: false, ended: false, speakingSeen: false };
      window.__e2eAudio.push(note);
      const update = () => { note.duration = this.duration; };
      this.addEventListener('loadedmetadata', update);
      this.addEventListener('durationchange', update);
      this.addEventListener('playing', () => { note.played = true; });
      this.addEventListener('timeupdate', () => {
        if (document.querySelector('.assistant-avatar.is-speaking')) note.speakingSeen = true;
      });
      this.addEventListener('ended', () => { note.ended = true; });
      this.addEventListener('error', () => { note.error = this.error && this.error.code; });
      return play.call(this);
    };
  `);
  await click('article.answer[data-status=done] [data-action=listen]');
  const audio = await waitPage(
    'const a = window.__e2eAudio[0]; return a && (a.error !== null || (Number.isFinite(a.duration) && a.duration > 0)) && a',
    'the audio to report its duration', 120000);
  assert.equal(audio.error, null, 'the engine refused the WAV');
  assert.match(audio.src, /^data:audio\/wav;base64,/);
  const wav = Buffer.from(audio.src.slice(audio.src.indexOf(',') + 1), 'base64');
  assert.equal(wav.subarray(0, 4).toString('latin1'), 'RIFF');
  assert.equal(wav.subarray(8, 12).toString('latin1'), 'WAVE');
  // The duration the engine reports is the one the WAV's header and length give.
  const rate = wav.readUInt32LE(24);
  const bytesPerSecond = wav.readUInt32LE(28);
  assert.ok(rate > 0);
  assert.ok(Math.abs(audio.duration - (wav.length - 44) / bytesPerSecond) < 0.05, `${audio.duration} s`);
  await shot('3-listen');
  // It plays to its end; the avatar speaks while it plays and stops with it.
  const played = await waitPage('const a = window.__e2eAudio[0]; return (a.ended || a.error !== null) && a', 'the audio to end', 120000);
  assert.deepEqual({ played: played.played, ended: played.ended, error: played.error, speakingSeen: played.speakingSeen },
    { played: true, ended: true, error: null, speakingSeen: true });
  await waitPage("return !document.querySelector('.assistant-avatar.is-speaking')", 'the avatar to stop speaking');
  const names = await listModels(dataHome);
  assert.ok(names.includes('Piper.onnx') && names.includes('Piper.onnx.json'));
});

step(4, 'profile and assistant are saved; the tier changes and the model reloads', async () => {
  if (!app) await start();
  await waitReady();
  await click('[data-action=open-profile]');
  const profile = { fullName: 'Анна Петрова', goal: 'Подушка безопасности на 6 месяцев', situation: 'Доход 90 000 ₽, ипотека' };
  await (await element('[data-testid=profile-dialog] input[name=fullName]')).clear();
  await (await element('[data-testid=profile-dialog] input[name=fullName]')).sendKeys(profile.fullName);
  await (await element('[data-testid=profile-dialog] textarea[name=goal]')).sendKeys(profile.goal);
  await (await element('[data-testid=profile-dialog] textarea[name=situation]')).sendKeys(profile.situation);
  await shot('4-profile');
  await click('[data-action=save-profile]');
  await waitPage("return !document.querySelector('[data-testid=profile-dialog]')", 'the profile dialog to close');
  const savedProfile = await readJson(appData(dataHome, 'profile.json'));
  assert.deepEqual({ fullName: savedProfile.fullName, goal: savedProfile.goal, situation: savedProfile.situation }, profile);

  // The assistant of a new conversation, kept with it once it has a message.
  await click('[data-action=new-conversation]');
  await click('[data-action=pick-assistant]');
  await click('.assistant-option[data-assistant=budget]');
  const question = 'Как распределить зарплату по категориям?';
  await ask(question);
  await waitPage("return [...document.querySelectorAll('article.answer')].at(-1)?.dataset.status === 'done'", 'the answer', FIRST_ANSWER_MS);
  const conv = await poll(() => savedConversationWith(question).catch(() => null), 20000, 'the saved conversation');
  assert.equal(conv.assistantId, 'budget');
  await shot('4-assistant');

  // The tier: medium instead of the automatic small one; the page reloads the model, which downloads.
  const countBefore = await server.count('model-m.gguf');
  await recordEvents();
  const statusesBefore = (await events('model-status')).length;
  await click('[data-action=open-settings]');
  await click('input[name=modelTier][value=medium]');
  await shot('4-settings');
  await click('[data-action=save-settings]');
  await poll(async () => (await readJson(appData(dataHome, 'settings.json')).catch(() => ({}))).modelTier === 'medium',
    20000, 'settings.json to name the medium tier');
  await poll(async () => (await events('model-status')).slice(statusesBefore).some((s) => s.state === 'ready'),
    180000, 'the medium model to be ready');
  await waitReady();
  assert.equal(await server.count('model-m.gguf'), countBefore + 1);
  const models = appData(dataHome, 'models');
  assert.equal(await sha256(`${models}/model-m.gguf`), await sha256(`${server.folder}/model-m.gguf`));
  assert.equal((await readJson(`${models}/model-m.source`)).tier, 'medium');
  await js("document.querySelector('[data-testid=settings-dialog]') && document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");
  const tier = await invoke('get_model_tier_state');
  assert.equal(tier.current, 'medium', JSON.stringify(tier));
  assert.equal(tier.mediumDownloaded, true, JSON.stringify(tier));
  // The answers now come from the medium model, whose reply is not the small one's story.
  const question2 = 'А если доход нерегулярный?';
  await ask(question2);
  await waitPage("return [...document.querySelectorAll('article.answer')].at(-1)?.dataset.status === 'done'", 'the medium model\'s answer', FIRST_ANSWER_MS);
  const reply = await poll(async () => {
    const c = await savedConversationWith(question2).catch(() => null);
    return c?.messages.at(-1).role === 'assistant' && c.messages.at(-1).status === 'done' && c.messages.at(-1).content;
  }, 20000, 'the saved answer of the medium model');
  assert.match(reply, /OkЖ!/);
  assert.doesNotMatch(reply, /One two/);
  await shot('4-medium-ready');
});

step(5, 'closed and started again: the conversation is back, nothing is downloaded again, the vector cache is used', async () => {
  if (!app) await start();
  await waitReady();
  const models = appData(dataHome, 'models');
  const cache = `${models}/embed-vectors.cache`;
  await poll(() => exists(cache), 120000, 'the vector cache');
  const cacheBefore = await stat(cache);
  const savedBefore = await conversations();
  const counts = async () => Object.fromEntries(await Promise.all(
    ['model-s.gguf', 'model-m.gguf', 'embed.gguf', 'tts.onnx', 'tts.onnx.json'].map(async (n) => [n, await server.count(n)])));
  const countsBefore = await counts();
  await closeProgram();

  await start();
  await recordEvents();
  await waitReady();
  // The page opens on a new conversation; the saved ones are listed, newest first, as they were.
  const savedList = [...savedBefore.conversations].sort((a, b) => b.updatedAt - a.updatedAt);
  const listed = await waitPage(
    `const t = [...document.querySelectorAll('.conv-item .conv-title')].map((e) => e.textContent); return t.length === ${savedList.length} && t`,
    'the restored conversations in the list');
  assert.deepEqual(listed, savedList.map((c) => c.title));
  // Opened from the list, the conversation shows its questions and its answers with how they ended.
  const saved = await savedConversationWith(QUESTION);
  await click(`.conv-item[data-conversation-id="${saved.id}"] .conv-open`);
  const shown = await waitPage(
    "const m = [...document.querySelectorAll('article.message')]; return m.length > 0 && m.map((e) => e.classList.contains('question') ? ['user', e.querySelector('.bubble').textContent] : ['assistant', e.dataset.status])",
    'the restored conversation');
  assert.deepEqual(shown, saved.messages.map((m) => (m.role === 'user' ? ['user', m.content] : ['assistant', m.status ?? 'done'])));
  await shot('5-restored');
  assert.deepEqual(await conversations(), savedBefore);
  // A question in this run, so retrieval has needed the chunk vectors.
  await ask('Что такое подушка безопасности?');
  await waitPage("return [...document.querySelectorAll('article.answer')].at(-1)?.dataset.status === 'done'", 'the answer', 120000);
  await sleep(1000);
  assert.deepEqual(await counts(), countsBefore, 'nothing is fetched again');
  assert.ok(!(await events('model-status')).some((s) => s.state === 'downloading'));
  const cacheAfter = await stat(cache);
  assert.equal(cacheAfter.ino, cacheBefore.ino, 'the vector cache was written anew');
  assert.equal(cacheAfter.mtimeMs, cacheBefore.mtimeMs, 'the vector cache was written anew');
  await shot('5-answer');
});

step(6, 'the server names a newer chat model: the offer appears, the update downloads it beside the working one, the status ends ready', async () => {
  if (!app) await start();
  await waitReady();
  const settings = await readJson(appData(dataHome, 'settings.json')).catch(() => ({}));
  const tier = settings.modelTier === 'medium' ? 'm' : 's';
  const name = `model-${tier}.gguf`;
  // A different model under the tier's name: the manifest's digest no longer matches the local one.
  const served = `${server.folder}/${name}`;
  await copyFile(`${buildDir}/test-models/${tier === 'm' ? 'chat.gguf' : 'chat-b.gguf'}`, `${served}.new`);
  await rename(`${served}.new`, served);
  await server.manifest();
  const newDigest = await sha256(served);
  const countBefore = await server.count(name);
  await closeProgram();

  await start();
  await recordEvents();
  await element('[data-testid=update-offer]', 120000);
  // The offer names the new file's digest (the event came before the driver attached; the core
  // keeps it for the page).
  assert.equal(await invoke('get_model_update'), newDigest);
  await shot('6-offer');
  await click('[data-testid=update-offer] [data-action=update-model]');
  await click('[data-testid=confirm-dialog] [data-action=confirm]');
  const models = appData(dataHome, 'models');
  // The new file is fetched and verified beside the working model, which stays ready meanwhile;
  // only then does it take the model's name and get loaded.
  await poll(async () => (await sha256(`${models}/${name}`).catch(() => '')) === newDigest, 180000, 'the new model in place');
  await waitReady(180000);
  await shot('6-updated');
  assert.ok((await events('model-status')).every((s) => s.state !== 'downloading' && s.state !== 'failed'));
  assert.equal(await server.count(name), countBefore + 1);
  assert.equal(await sha256(`${models}/${name}`), newDigest);
  assert.equal((await readJson(`${models}/model-${tier}.source`)).hash.toLowerCase(), newDigest);
  assert.equal(await js("return !!document.querySelector('[data-testid=update-offer]')"), false);
});

step(7, 'the model server is down: the failed download shows the reason; retry works once it is back', async () => {
  if (app) await closeProgram();
  await server.stop();
  // A new user: nothing downloaded yet.
  dataHome = `${root}/data-offline`;
  await start();
  const reason = await waitPage(
    "return document.querySelector('[data-testid=model-panel][data-state=failed] [data-testid=model-error]')?.textContent",
    'the failure', 120000);
  assert.match(reason, /model-s\.gguf/);
  assert.match(reason, /connect/i);
  await shot('7-failed');
  assert.deepEqual((await listModels(dataHome)).filter((n) => n.startsWith('model-')), []);

  await server.start();
  await click('[data-action=retry-model]');
  await waitReady(180000);
  await shot('7-retried');
  const models = appData(dataHome, 'models');
  assert.equal(await sha256(`${models}/model-s.gguf`), await sha256(`${server.folder}/model-s.gguf`));
});

step(8, 'closed 1, 3 and 10 s after a question: after each restart the question is there; a stale save is refused', async () => {
  if (app) await closeProgram();
  // The generated model of random weights writes until the answer's limit, so the answer is still
  // being written when the window closes; a server of its own serves it as the small model.
  const longServer = await startModelServer(`${root}/long`, {});
  dataHome = `${root}/data-close`;
  await mkdir(appData(dataHome), { recursive: true });
  await writeFile(appData(dataHome, 'settings.json'), JSON.stringify({ answerLength: 'long' }));
  const asked = [];
  const check = async () => {
    // Every question asked before a close is on disk and on the page; an answer that was being
    // written shows what was saved of it, marked as cut off, with "Другой ответ".
    if (asked.length === 0) return;
    const doc = await conversations();
    for (const { question, streaming, first } of asked) {
      const conv = doc.conversations.find((c) => c.messages.some((m) => m.role === 'user' && m.content === question));
      assert.ok(conv, `"${question}" was lost: ${JSON.stringify(doc).slice(0, 300)}`);
      await click(`.conv-item[data-conversation-id="${conv.id}"] .conv-open`);
      await waitPage(`return [...document.querySelectorAll('article.question .bubble')].some((b) => b.textContent === ${JSON.stringify(question)})`,
        `"${question}" on the page`, 20000);
      // An answer seen streaming may still have ended in the moment before the close; the first,
      // closed a second after its question, must have been cut off.
      if (streaming && (first || conv.messages.at(-1).status !== 'done')) {
        assert.equal(conv.messages.at(-1).status, 'stopped');
        assert.equal(conv.messages.at(-1).interrupted, true);
        await element('article.answer [data-testid=answer-interrupted]', 20000);
        await element('article.answer [data-action=regenerate]', 20000);
      }
    }
  };
  try {
    for (const seconds of [1, 3, 10]) {
      await start({ serverUrl: longServer.url() });
      await waitReady();
      await check();
      await click('[data-action=new-conversation]');
      const question = `Что важнее всего в первые ${seconds} с?`;
      await ask(question);
      // The point of the test: the window closes this long after the question, whatever the answer does.
      await sleep(seconds * 1000);
      const streaming = await js("return !!document.querySelector('article.answer.is-streaming')");
      asked.push({ question, streaming, first: asked.length === 0 });
      await shot(`8-before-close-${seconds}s`);
      await closeProgram();
    }
    assert.ok(asked[0].streaming, 'the answer had ended within a second: the close did not cut an answer off');

    await start({ serverUrl: longServer.url() });
    await waitReady();
    await check();
    await shot('8-restored');

    // A page's save that names a revision other than the file's is refused and writes nothing.
    const before = await readFile(appData(dataHome, 'conversations.json'), 'utf8');
    const refused = await invoke('save_conversations', { data: '{}', revision: '0'.repeat(64) });
    assert.match(refused.rejected ?? '', /^stale revision/);
    assert.equal(await readFile(appData(dataHome, 'conversations.json'), 'utf8'), before);
    // The file changes under the page (as when an earlier page saved last): the page's next save is
    // refused, the page reads the file again and saves both its change and the other's.
    const doc = JSON.parse(before);
    const other = { id: 'c-written-elsewhere', title: 'Записан другой копией', assistantId: '', createdAt: 1, updatedAt: 1,
      messages: [{ id: 'o1', role: 'user', content: 'Вопрос другой копии', createdAt: 1 }] };
    await writeFile(appData(dataHome, 'conversations.json'), JSON.stringify({ ...doc, conversations: [...doc.conversations, other] }));
    // The page's own change: the assistant of the conversation it shows.
    const shownId = await js("return document.querySelector('.conv-item.is-active')?.dataset.conversationId");
    assert.ok(shownId, 'no conversation is open');
    await click('[data-action=pick-assistant]');
    await click('.assistant-option[data-assistant=budget]');
    const merged = await poll(async () => {
      const now = await conversations();
      const mine = now.conversations.find((c) => c.id === shownId);
      return mine?.assistantId === 'budget' && now.conversations.some((c) => c.id === other.id) && now;
    }, 20000, 'the merged save');
    assert.equal(merged.conversations.length, doc.conversations.length + 1);
    await waitPage(`return [...document.querySelectorAll('.conv-item .conv-title')].some((t) => t.textContent === ${JSON.stringify(other.title)})`,
      'the other copy\'s conversation in the list', 20000);
    await shot('8-merged');
  } finally {
    if (app) await closeProgram().catch(() => {});
    await longServer.close();
  }
});
