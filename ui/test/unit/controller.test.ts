// The controller against a scripted bridge: what it sends to the core, when it saves, and how
// failures end (as sentences in the state, never as exceptions).
import { describe, expect, it, vi } from 'vitest';
import type { BridgeEvent, VestrionBridge } from '../../src/core/bridge';
import { Controller } from '../../src/core/controller';
import { FORMAT_NAME } from '../../src/lib/conversations';
import { downloadEstimate } from '../../src/lib/model';

type Handler = (args: Record<string, unknown>) => unknown;

function fakeBridge(handlers: Record<string, Handler> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, ((e: BridgeEvent) => void)[]>();
  const defaults: Record<string, Handler> = {
    get_model_status: () => ({ state: 'ready' }),
    get_model_update: () => null,
    get_model_tier_state: () => ({ current: 'small', auto: true, mediumAllowed: true, smallDownloaded: true, mediumDownloaded: false, ramGb: 8 }),
    load_conversations: () => '',
    load_profile: () => '',
    load_settings: () => '',
    preload_tts: () => null,
    save_conversations: () => null,
  };
  const bridge: VestrionBridge = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      const h = handlers[cmd] ?? defaults[cmd];
      if (!h) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(h(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, cb) {
      listeners.set(event, [...(listeners.get(event) ?? []), cb]);
      return () => {};
    },
  };
  return {
    bridge,
    calls,
    of: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    emit: (event: string, payload: unknown) => (listeners.get(event) ?? []).forEach((cb) => cb({ event, payload })),
  };
}

/** Frames run when the test says so. */
function manualFrames() {
  const queue: (() => void)[] = [];
  return {
    schedule: (f: () => void) => {
      queue.push(f);
      return () => queue.splice(queue.indexOf(f), 1);
    },
    flush: () => queue.splice(0).forEach((f) => f()),
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

/** Lets the page's own steps (answers, digests) run until cond holds; fails after 200 turns. */
async function until(cond: () => boolean, what = 'the condition') {
  for (let i = 0; i < 200; i++) {
    if (cond()) return;
    await settle();
  }
  throw new Error(`never: ${what}`);
}

/** A generation the test finishes by hand. */
function deferred() {
  let resolve!: (v: unknown) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

async function started(handlers: Record<string, Handler> = {}, options: { streamSaveMs?: number; now?: () => number } = {}, readDocuments = true) {
  const fake = fakeBridge(handlers);
  const frames = manualFrames();
  const controller = new Controller(fake.bridge, { schedule: frames.schedule, createAudio: () => { throw new Error('no audio here'); }, ...options });
  controller.start();
  const read = (doc: 'profile' | 'settings') => controller.state[doc] !== null || controller.state.documentProblems[doc] !== null;
  await until(() => controller.state.storage.phase !== 'loading', 'the conversations to be read');
  // The profile and the settings too, unless the test holds their answer back.
  if (readDocuments) await until(() => read('profile') && read('settings'), 'the profile and the settings to be read');
  return { ...fake, frames, controller };
}

describe('Controller', () => {
  it('asks with the conversation, streams the pieces, saves the question at once and the answer once in', async () => {
    const answer = deferred();
    const t = await started({ generate: () => answer.promise });
    expect(t.controller.send('  Как начать копить?  ')).toBe(true);
    const args = t.of('generate')[0].args;
    expect(args).toEqual({ messages: [{ role: 'user', content: 'Как начать копить?' }], maxTokens: 1024 });
    expect('assistantId' in args).toBe(false);
    // The question is saved before any of the answer comes, with the answer marked as cut off.
    await until(() => t.of('save_conversations').length === 1, 'the save of the question');
    const first = JSON.parse(t.of('save_conversations')[0].args.data as string).conversations[0].messages;
    expect(first.map((m: { content: string; status?: string; interrupted?: boolean }) => [m.content, m.status, m.interrupted]))
      .toEqual([['Как начать копить?', undefined, undefined], ['', 'stopped', true]]);

    t.emit('generation-token', 'Начните ');
    t.emit('generation-token', 'с учёта');
    t.frames.flush();
    const reply = () => t.controller.activeConversation!.messages[1];
    expect(reply()).toMatchObject({ content: 'Начните с учёта', status: 'streaming' });

    answer.resolve('Начните с учёта расходов.');
    await until(() => t.of('save_conversations').length === 2, 'the save of the answer');
    expect(reply()).toMatchObject({ content: 'Начните с учёта расходов.', status: 'done' });
    const doc = JSON.parse(t.of('save_conversations')[1].args.data as string);
    expect(doc.format).toBe(FORMAT_NAME);
    expect(doc.conversations[0].messages.map((m: { content: string }) => m.content)).toEqual(['Как начать копить?', 'Начните с учёта расходов.']);
    expect(doc.conversations[0].messages[1].interrupted).toBeUndefined();
  });

  it('saves an answer while it streams, off the pieces: one save per pause, never one per piece', async () => {
    const answer = deferred();
    const t = await started({ generate: () => answer.promise }, { streamSaveMs: 30 });
    t.controller.send('Вопрос');
    await until(() => t.of('save_conversations').length === 1);
    for (const piece of ['Раз ', 'два ', 'три ']) {
      t.emit('generation-token', piece);
      t.frames.flush();
    }
    // Three pieces, one save, holding all three.
    await until(() => t.of('save_conversations').length === 2, 'the save while streaming');
    const saved = () => JSON.parse(t.of('save_conversations').at(-1)!.args.data as string).conversations[0].messages[1];
    expect(saved()).toMatchObject({ content: 'Раз два три ', status: 'stopped', interrupted: true });
    // Nothing new, no save.
    await new Promise((r) => setTimeout(r, 80));
    expect(t.of('save_conversations')).toHaveLength(2);
    answer.resolve('Раз два три четыре');
    await until(() => t.of('save_conversations').length === 3);
    expect(saved()).toMatchObject({ content: 'Раз два три четыре', status: 'done' });
  });

  it('names the revision it read; refused as stale, it reads the file again, merges and saves once more', async () => {
    const { createHash } = await import('node:crypto');
    const sha = (text: string) => createHash('sha256').update(Buffer.from(text, 'utf8')).digest('hex');
    const other = { id: 'c-other', title: 'Из другой вкладки', assistantId: '', createdAt: 1, updatedAt: 1,
      messages: [{ id: 'o1', role: 'user', content: 'Чужой вопрос', createdAt: 1 }] };
    let disk = '';
    const t = await started({
      load_conversations: () => disk,
      generate: () => 'Ответ',
      save_conversations: (args) => {
        if (args.revision !== sha(disk)) throw 'stale revision: conversations.json was written since this page read it';
        disk = args.data as string;
        return null;
      },
    });
    t.controller.send('Мой вопрос');
    await until(() => t.controller.state.generation === null && t.of('save_conversations').length >= 2);
    expect(t.of('save_conversations')[0].args.revision).toBe(sha(''));
    // Someone else writes the file; the page's next save is refused, then merged and saved.
    disk = JSON.stringify({ format: FORMAT_NAME, version: 2, conversations: [...JSON.parse(disk).conversations, other] });
    const before = t.of('save_conversations').length;
    t.controller.rename(t.controller.activeConversation!.id, 'Переименован');
    await until(() => t.of('save_conversations').length === before + 2 && t.controller.state.saveError === null);
    const saved = JSON.parse(disk).conversations.map((c: { title: string }) => c.title).sort();
    expect(saved).toEqual(['Из другой вкладки', 'Переименован']);
    expect(t.controller.state.conversations.map((c) => c.title).sort()).toEqual(['Из другой вкладки', 'Переименован']);
  });

  it('names the assistant and the answer length the user chose', async () => {
    const t = await started({ generate: () => 'ok', load_settings: () => '{"answerLength":"long"}' });
    t.controller.setAssistant('budget');
    t.controller.send('Бюджет на месяц');
    expect(t.of('generate')[0].args).toMatchObject({ assistantId: 'budget', maxTokens: 2048 });
  });

  it('keeps the assistant of each earlier answer when the conversation\'s assistant changes, saved ones included', async () => {
    const saved = JSON.stringify({
      format: FORMAT_NAME, version: 2, conversations: [{
        id: 'c1', title: 'Старый', assistantId: 'plan', createdAt: 1, updatedAt: 1,
        messages: [{ id: 'q', role: 'user', content: 'Вопрос', createdAt: 1 }, { id: 'a', role: 'assistant', content: 'Ответ', createdAt: 1, status: 'done' }],
      }],
    });
    const t = await started({ generate: () => 'Новый ответ', load_conversations: () => saved });
    t.controller.select('c1');
    t.controller.setAssistant('budget');
    t.controller.send('Ещё вопрос');
    const answers = () => t.controller.activeConversation!.messages.filter((m) => m.role === 'assistant').map((m) => m.assistantId);
    // The answer arrives after a few turns of the event loop, more of them on a busy machine.
    await vi.waitFor(() => expect(answers()).toEqual(['plan', 'budget']));
    t.controller.setAssistant('literacy');
    expect(answers()).toEqual(['plan', 'budget']);
    await vi.waitFor(() => {
      const last = t.of('save_conversations').at(-1);
      expect(last).toBeDefined();
      const doc = JSON.parse(last!.args.data as string);
      expect(doc.conversations[0].messages.filter((m: { role: string }) => m.role === 'assistant').map((m: { assistantId: string }) => m.assistantId))
        .toEqual(['plan', 'budget']);
    });
  });

  it('asks for a different answer with a fresh seed each time, and for the same one after a failure', async () => {
    let fail = false;
    const t = await started({
      generate: () => {
        if (fail) throw 'join error: task panicked';
        return 'Ответ';
      },
    });
    t.controller.send('Вопрос');
    await settle();
    const id = t.controller.activeConversation!.id;
    for (let i = 0; i < 3; i++) {
      t.controller.regenerate(id);
      await settle();
    }
    const seeds = t.of('generate').map((c) => c.args.seed);
    expect(seeds[0]).toBeUndefined(); // a question is answered as the model thinks best
    const fresh = seeds.slice(1) as number[];
    expect(fresh.every((seed) => Number.isInteger(seed) && seed >= 0 && seed <= 0xffffffff)).toBe(true);
    expect(new Set(fresh).size).toBe(3);
    // The messages sent are those before the answer replaced: the question alone.
    expect(t.of('generate').at(-1)!.args.messages).toEqual([{ role: 'user', content: 'Вопрос' }]);

    fail = true;
    t.controller.regenerate(id);
    await settle();
    expect(t.controller.activeConversation!.messages[1].status).toBe('error');
    fail = false;
    t.controller.regenerate(id, false);
    await settle();
    expect(t.of('generate').at(-1)!.args.seed).toBeUndefined();
  });

  it('measures the download speed and the time left from the progress events', async () => {
    let now = 0;
    const t = await started({}, { now: () => now });
    const MB = 1024 * 1024;
    t.emit('model-status', { state: 'downloading', downloaded: 0, total: 100 * MB, percent: 0 });
    now = 4000;
    t.emit('model-status', { state: 'downloading', downloaded: 20 * MB, total: 100 * MB, percent: 20 });
    expect(downloadEstimate(t.controller.state.model)).toEqual({ bytesPerSecond: 5 * MB, secondsLeft: 16 });
  });

  it('keeps the question and shows a sentence when the answer fails', async () => {
    const answer = deferred();
    const t = await started({ generate: () => answer.promise });
    t.controller.send('Вопрос');
    t.emit('generation-token', 'Полу');
    t.frames.flush();
    answer.reject('модель была выгружена во время генерации');
    await settle();
    await settle();
    const [question, reply] = t.controller.activeConversation!.messages;
    expect(question.content).toBe('Вопрос');
    expect(reply).toMatchObject({ status: 'error', content: 'Полу' });
    expect(reply.error).toMatch(/^Модель была выгружена/);
    expect(t.controller.state.generation).toBeNull();
  });

  it('stops on request and keeps the text so far as a stopped answer', async () => {
    const answer = deferred();
    const t = await started({ generate: () => answer.promise, cancel_generation: () => { answer.resolve('Часть'); return null; } });
    t.controller.send('Вопрос');
    t.controller.stop();
    t.controller.stop();
    expect(t.of('cancel_generation')).toHaveLength(1);
    await settle();
    await settle();
    expect(t.controller.activeConversation!.messages[1]).toMatchObject({ content: 'Часть', status: 'stopped' });
  });

  it('never saves over a document it could not read, until the user says so', async () => {
    const t = await started({ load_conversations: () => '{"version": 2, "conversations": [', generate: () => 'Ответ' });
    expect(t.controller.state.storage).toMatchObject({ phase: 'blocked', problem: { kind: 'unreadable' } });
    t.controller.send('Вопрос');
    await settle();
    await settle();
    expect(t.controller.activeConversation!.messages[1].content).toBe('Ответ');
    expect(t.of('save_conversations')).toHaveLength(0);
    t.controller.replaceUnreadableDocument();
    await until(() => t.of('save_conversations').length === 1);
  });

  it('says so when a save fails, and saves the latest state once more', async () => {
    let fail = true;
    const t = await started({
      generate: () => 'Ответ',
      save_conversations: () => {
        if (fail) throw 'write(/data/conversations.json.tmp): No space left on device';
        return null;
      },
    });
    t.controller.send('Вопрос');
    await until(() => t.controller.state.saveError !== null && t.controller.state.generation === null);
    expect(t.controller.state.saveError).toBe(
      'Не удалось сохранить разговоры: на диске закончилось место. Освободите место.\nwrite(/data/conversations.json.tmp): No space left on device',
    );
    fail = false;
    await t.controller.save();
    expect(t.controller.state.saveError).toBeNull();
  });

  it('runs one save at a time and ends with the newest state', async () => {
    const gates: ReturnType<typeof deferred>[] = [];
    const t = await started({
      generate: () => 'Ответ',
      save_conversations: () => {
        const gate = deferred();
        gates.push(gate);
        return gate.promise;
      },
    });
    t.controller.send('Первый');
    // The question's save waits at the gate; the answer and two renames come meanwhile.
    await until(() => gates.length === 1 && t.controller.state.generation === null);
    const id = t.controller.activeConversation!.id;
    t.controller.rename(id, 'Второе имя');
    t.controller.rename(id, 'Третье имя');
    for (let i = 0; i < 5; i++) await settle();
    expect(gates).toHaveLength(1);
    gates[0].resolve(null);
    await until(() => gates.length === 2);
    gates[1].resolve(null);
    for (let i = 0; i < 5; i++) await settle();
    const saves = t.of('save_conversations');
    expect(saves).toHaveLength(2);
    expect(JSON.parse(saves[1].args.data as string).conversations[0].title).toBe('Третье имя');
  });

  it.each([
    ['reloads when the tier in force changes', 'medium', true],
    ['does not reload when the tier in force stays', 'small', false],
  ])('%s', async (_, after, reloads) => {
    let current = 'small';
    const t = await started({
      save_settings: () => {
        current = after;
        return null;
      },
      get_model_tier_state: () => ({ current, auto: false, mediumAllowed: true, smallDownloaded: true, mediumDownloaded: false, ramGb: 8 }),
      reload_model: () => null,
      load_settings: () => '{"modelTier":"auto","theme":"sepia"}',
    });
    await t.controller.refreshTierState();
    expect(await t.controller.saveSettings({ modelTier: after === 'medium' ? 'medium' : 'small', answerLength: 'normal' })).toBe(true);
    expect(JSON.parse(t.of('save_settings')[0].args.data as string)).toMatchObject({ theme: 'sepia' });
    expect(t.of('reload_model').length).toBe(reloads ? 1 : 0);
    if (reloads) expect(t.controller.state.modelNotice).toMatch(/скачивается/);
  });

  const refuse = (text: string): Handler => () => {
    throw text;
  };
  it.each<[string, 'profile' | 'settings', Record<string, Handler>, 'unreadable' | 'load-failed']>([
    ['a profile that is not JSON', 'profile', { load_profile: () => '{"goal": "Нак' }, 'unreadable'],
    ['a profile that is not UTF-8', 'profile', { load_profile: refuse('read(/d/profile.json): stream did not contain valid UTF-8') }, 'load-failed'],
    ['settings that cannot be read', 'settings', { load_settings: refuse('read(/d/settings.json): Permission denied (os error 13)') }, 'load-failed'],
  ])('keeps %s from being written over until a copy is kept aside', async (_, name, handlers, kind) => {
    const t = await started({ ...handlers, keep_document_copy: () => `/d/${name}.json.unreadable-20261217-120000`, save_profile: () => null, save_settings: () => null });
    expect(t.controller.state.documentProblems[name]).toMatchObject({ kind, keptAt: null, replace: false });
    const save = () => name === 'profile'
      ? t.controller.saveProfile({ fullName: 'Анна', goal: '', situation: '' })
      : t.controller.saveSettings({ modelTier: 'auto', answerLength: 'normal' });
    expect(await save()).toBe(false);
    expect(t.of(`save_${name}`)).toHaveLength(0);
    await t.controller.keepDocumentAside(name);
    expect(t.of('keep_document_copy')[0].args).toEqual({ document: name });
    expect(t.controller.state.documentProblems[name]?.keptAt).toBe(`/d/${name}.json.unreadable-20261217-120000`);
    expect(await save()).toBe(true);
    expect(t.of(`save_${name}`)).toHaveLength(1);
    expect(t.controller.state.documentProblems[name]).toBeNull();
  });

  it('replaces an unreadable file without a copy only when the user says so', async () => {
    const t = await started({ load_settings: () => '[1, 2]', save_settings: () => null });
    expect(await t.controller.saveSettings({ modelTier: 'auto', answerLength: 'short' })).toBe(false);
    t.controller.replaceDocument('settings');
    expect(await t.controller.saveSettings({ modelTier: 'auto', answerLength: 'short' })).toBe(true);
    expect(JSON.parse(t.of('save_settings')[0].args.data as string)).toEqual({ modelTier: 'auto', answerLength: 'short' });
  });

  it('never saves settings it has not read: their tier and answer length are not reset', async () => {
    const read = deferred();
    const t = await started({ load_settings: () => read.promise, save_settings: () => null }, {}, false);
    expect(t.controller.state.settings).toBeNull();
    expect(await t.controller.saveSettings({ modelTier: 'auto', answerLength: 'normal' })).toBe(false);
    expect(t.of('save_settings')).toHaveLength(0);
    read.resolve('{"modelTier":"small","answerLength":"long","theme":"sepia"}');
    await until(() => t.controller.state.settings !== null);
    const values = t.controller.state.settings!.values;
    expect(await t.controller.saveSettings(values)).toBe(true);
    expect(JSON.parse(t.of('save_settings')[0].args.data as string)).toEqual({ modelTier: 'small', answerLength: 'long', theme: 'sepia' });
  });

  it('refuses to change the tier while the model downloads', async () => {
    const t = await started({ save_settings: () => null });
    t.emit('model-status', { state: 'downloading', downloaded: 1, total: 10, percent: 10 });
    expect(await t.controller.saveSettings({ modelTier: 'medium', answerLength: 'normal' })).toBe(false);
    expect(t.of('save_settings')).toHaveLength(0);
    expect(t.controller.state.settingsError).toMatch(/Дождитесь, пока модель скачается/);
  });

  it('updates the model, then asks for the load of the new file', async () => {
    const t = await started({ update_model: () => null, retry_model_load: () => null, get_model_update: () => 'abc123' });
    expect(t.controller.state.modelUpdate).toBe('abc123');
    t.controller.confirmUpdate();
    t.controller.answerConfirm(true);
    await settle();
    await settle();
    expect(t.calls.map((c) => c.cmd).filter((c) => c === 'update_model' || c === 'retry_model_load')).toEqual(['update_model', 'retry_model_load']);
    expect(t.controller.state.modelUpdate).toBeNull();
    expect(t.controller.state.modelNotice).toBe('Новая версия модели скачана и загружается.');
  });

  it('turns speech failures into a sentence', async () => {
    const t = await started({ synthesize_speech: () => { throw 'не удалось синтезировать речь: voice missing'; } });
    await t.controller.speak({ id: 'm', role: 'assistant', content: 'Текст', createdAt: 0 });
    expect(t.controller.state.speech.phase).toBe('idle');
    expect(t.controller.state.toasts.at(-1)?.text).toBe('Не удалось озвучить ответ. Попробуйте ещё раз.\nне удалось синтезировать речь: voice missing');
  });

  it('holds every question until the model is ready, and says why', async () => {
    const t = await started({ get_model_status: () => ({ state: 'loading' }), generate: () => 'x' });
    expect(t.controller.sendBlockReason()).toMatch(/Модель загружается/);
    expect(t.controller.send('Вопрос')).toBe(false);
    expect(t.of('generate')).toHaveLength(0);
    t.emit('model-status', { state: 'ready' });
    expect(t.controller.send('Вопрос')).toBe(true);
  });
});
