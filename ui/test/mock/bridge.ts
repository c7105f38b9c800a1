// A stand-in for the program's command bridge, for the browser tests, the benchmark and
// `npm run dev`. It answers the commands the way the core does (stored documents kept in the
// tab's session storage, so a reload finds them), records every call, and lets the test send
// events and drive a generation piece by piece.
//
// The scenario comes from `window.__mockScenario`, set by the server before this script runs.

import type { VestrionBridge } from '../../src/core/bridge';
import type { ModelStatus, TierState } from '../../src/lib/model';

type Status = ModelStatus;

export interface Scenario {
  id?: string;
  docs?: { profile?: string; settings?: string; conversations?: string };
  status?: Status;
  tierState?: Partial<TierState>;
  update?: string | null;
  /** Commands that fail, with the core's error text. */
  fail?: Record<string, string>;
  /** manual: the test pushes pieces and finishes; auto: the mock streams `reply` by itself. */
  generate?: { mode: 'manual' } | { mode: 'auto'; reply: string; pieceMs?: number; pieceChars?: number; result?: string };
  speech?: { error?: string; delayMs?: number; seconds?: number };
  siteHost?: string;
  /** Statuses sent one after another once the page has loaded, each after its delay. */
  statusScript?: { afterMs: number; status: Status }[];
}

interface Call {
  cmd: string;
  args: Record<string, unknown>;
  at: number;
}

interface PendingGeneration {
  text: string;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
  timer: ReturnType<typeof setInterval> | null;
}

declare global {
  interface Window {
    __mockScenario?: Scenario;
    __mock: ReturnType<typeof createMock>;
  }
}

const DEFAULT_TIER: TierState = {
  current: 'small',
  auto: true,
  mediumAllowed: true,
  smallDownloaded: true,
  mediumDownloaded: false,
  ramGb: 15,
};

/** A short, quiet WAV tone as a data URL, so that the page has real audio to play. */
function wavDataUrl(seconds: number): string {
  const rate = 8000;
  const samples = Math.max(1, Math.round(rate * seconds));
  const bytes = new Uint8Array(44 + samples * 2);
  const view = new DataView(bytes.buffer);
  const text = (offset: number, s: string) => [...s].forEach((c, i) => view.setUint8(offset + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + samples * 2, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, samples * 2, true);
  for (let i = 0; i < samples; i++) view.setInt16(44 + i * 2, Math.round(800 * Math.sin((2 * Math.PI * 440 * i) / rate)), true);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return `data:audio/wav;base64,${btoa(binary)}`;
}

function createMock(scenario: Scenario) {
  const storageKey = `vestrion-mock:${scenario.id ?? 'default'}`;
  const saved = sessionStorage.getItem(storageKey);
  const state = {
    docs: {
      profile: scenario.docs?.profile ?? '',
      settings: scenario.docs?.settings ?? '',
      conversations: scenario.docs?.conversations ?? '',
      ...(saved ? (JSON.parse(saved) as Record<string, string>) : {}),
    } as Record<string, string>,
    status: (scenario.status ?? { state: 'ready' }) as Status,
    tier: { ...DEFAULT_TIER, ...scenario.tierState },
    update: scenario.update ?? null,
    fail: { ...(scenario.fail ?? {}) } as Record<string, string>,
  };
  const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
  const calls: Call[] = [];
  const violations: string[] = [];
  const errors: string[] = [];
  let pending: PendingGeneration | null = null;
  let generations = 0;
  const siteHost = scenario.siteHost ?? 'quorvex.ru';

  const persist = () => sessionStorage.setItem(storageKey, JSON.stringify(state.docs));

  function emit(event: string, payload: unknown) {
    // Events arrive as the program sends them: batched, after the current task.
    setTimeout(() => {
      for (const cb of listeners.get(event) ?? []) {
        try {
          cb({ event, payload });
        } catch (e) {
          errors.push(String(e));
        }
      }
    }, 0);
  }

  function setStatus(status: Status) {
    state.status = status;
    emit('model-status', status);
  }

  function finishGeneration(result?: string) {
    const g = pending;
    if (!g) return;
    pending = null;
    if (g.timer) clearInterval(g.timer);
    const text = result ?? g.text;
    // The answer comes after the last piece, like the core's.
    setTimeout(() => g.resolve(text), 0);
  }

  function startGeneration(): Promise<unknown> {
    generations++;
    return new Promise((resolve, reject) => {
      const g: PendingGeneration = { text: '', resolve, reject, timer: null };
      pending = g;
      const plan = scenario.generate ?? { mode: 'auto', reply: 'Хороший вопрос. Начните с учёта расходов за месяц.' };
      if (plan.mode === 'auto') {
        const size = plan.pieceChars ?? 4;
        const pieces: string[] = [];
        for (let i = 0; i < plan.reply.length; i += size) pieces.push(plan.reply.slice(i, i + size));
        let next = 0;
        g.timer = setInterval(() => {
          if (pending !== g) return;
          if (next >= pieces.length) {
            finishGeneration(plan.result);
            return;
          }
          g.text += pieces[next];
          emit('generation-token', pieces[next++]);
        }, plan.pieceMs ?? 15);
      }
    });
  }

  // As the core: a mail link that asks for an attachment is refused by both commands.
  function asksForAttachment(url: string) {
    if (!/^mailto:/i.test(url) || !url.includes('?')) return false;
    return url.slice(url.indexOf('?') + 1).split('&').some((field) => {
      let name = field.split('=')[0];
      try {
        name = decodeURIComponent(name);
      } catch {
        // as it is
      }
      return name.toLowerCase().includes('attach');
    });
  }

  function allowedOpenUrl(url: string) {
    if (asksForAttachment(url)) return false;
    return url.startsWith(`https://${siteHost}/`) || url.startsWith(`https://www.${siteHost}/`) || (url.length >= 7 && url.startsWith('mailto:'));
  }

  function allowedExternal(url: string) {
    if (asksForAttachment(url)) return false;
    const lower = url.replace(/[A-Z]/g, (c) => c.toLowerCase());
    return lower.startsWith('https://') || lower.startsWith('http://') || lower.startsWith('mailto:');
  }

  async function digest(text: string): Promise<string> {
    const bytes = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
    return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  }

  async function answer(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    if (cmd in state.fail) throw state.fail[cmd];
    const need = (key: string) => {
      if (typeof args[key] !== 'string') throw `invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`;
      return args[key] as string;
    };
    switch (cmd) {
      case 'load_profile':
      case 'load_settings':
      case 'load_conversations':
        return state.docs[cmd.slice(5)];
      case 'save_profile':
      case 'save_settings':
      case 'save_conversations': {
        const data = need('data');
        // The core's guard: a page may not write over a file changed since it read it.
        if (cmd === 'save_conversations' && typeof args.revision === 'string' && args.revision !== (await digest(state.docs.conversations))) {
          throw 'stale revision: conversations.json was written since this page read it';
        }
        state.docs[cmd.slice(5)] = data;
        persist();
        return null;
      }
      case 'keep_document_copy': {
        const name = need('document');
        if (!(name in state.docs)) throw `unknown document: ${name}`;
        state.docs[`${name}-kept`] = state.docs[name];
        persist();
        return `/mock/${name}.json.unreadable-20260101-000000`;
      }
      case 'get_model_status':
        return state.status;
      case 'retry_model_load':
        setStatus({ state: 'loading' });
        return null;
      case 'reload_model':
        if (pending) finishGeneration();
        setStatus({ state: 'loading' });
        return null;
      case 'update_model':
        if (pending) finishGeneration();
        state.update = null;
        return null;
      case 'get_model_update':
        return state.update;
      case 'get_model_tier_state': {
        let tier: 'small' | 'medium' = state.tier.ramGb >= 16 ? 'medium' : 'small';
        try {
          const setting = JSON.parse(state.docs.settings || '{}').modelTier;
          if (setting === 'small' || setting === 'medium') tier = setting;
          state.tier.auto = setting !== 'small' && setting !== 'medium';
        } catch {
          state.tier.auto = true;
        }
        return { ...state.tier, current: tier };
      }
      case 'generate':
        if (!Array.isArray(args.messages)) throw 'invalid args `messages` for command `generate`: command generate missing required key messages';
        if (typeof args.maxTokens !== 'number') throw 'invalid args `maxTokens` for command `generate`: command generate missing required key maxTokens';
        return startGeneration();
      case 'cancel_generation':
        if (pending) finishGeneration();
        return null;
      case 'preload_tts':
        return null;
      case 'synthesize_speech': {
        const text = need('text');
        const plan = scenario.speech ?? {};
        await new Promise((r) => setTimeout(r, plan.delayMs ?? 30));
        if (plan.error) throw plan.error;
        if (!text.replace(/\*/g, '').trim()) throw 'нет текста для озвучки';
        return wavDataUrl(plan.seconds ?? 1.5);
      }
      case 'open_url':
        if (!allowedOpenUrl(need('url'))) throw 'URL не разрешён';
        return null;
      case 'open_external_url':
        if (!allowedExternal(need('url'))) throw 'URL не разрешён';
        return null;
      default:
        throw `Command ${cmd} not found`;
    }
  }

  const bridge: VestrionBridge = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})), at: performance.now() });
      return new Promise((resolve, reject) => {
        setTimeout(() => answer(cmd, args ?? {}).then(resolve, reject), 0);
      });
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(cb);
      return () => listeners.get(event)!.delete(cb);
    },
  };
  window.vestrion = bridge;

  document.addEventListener('securitypolicyviolation', (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));

  // When the interface first shows its question box on screen (for the benchmark).
  const marks: { interfaceDrawn?: number } = {};
  const observer = new MutationObserver(() => {
    if (!document.querySelector('#question')) return;
    observer.disconnect();
    requestAnimationFrame(() => setTimeout(() => (marks.interfaceDrawn = performance.now()), 0));
  });
  observer.observe(document, { childList: true, subtree: true });
  window.addEventListener('error', (e) => errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => errors.push(`unhandled rejection: ${String(e.reason)}`));

  return {
    calls,
    violations,
    errors,
    marks,
    docs: state.docs,
    emit,
    /** Delivers a batch of events at once, as the program's shell does from one idle callback. */
    deliver(event: string, payloads: unknown[]) {
      const targets = [...(listeners.get(event) ?? [])];
      for (const payload of payloads) for (const cb of targets) cb({ event, payload });
    },
    setStatus,
    setFail(cmd: string, error: string | null) {
      if (error === null) delete state.fail[cmd];
      else state.fail[cmd] = error;
    },
    setUpdate(text: string | null) {
      state.update = text;
      if (text) emit('model-update-available', text);
    },
    callsOf(cmd: string) {
      return calls.filter((c) => c.cmd === cmd);
    },
    generation: {
      get active() {
        return pending !== null;
      },
      get count() {
        return generations;
      },
      push(piece: string) {
        if (!pending) throw new Error('no generation is running');
        pending.text += piece;
        emit('generation-token', piece);
      },
      finish(result?: string) {
        finishGeneration(result);
      },
      fail(error: string) {
        const g = pending;
        if (!g) return;
        pending = null;
        if (g.timer) clearInterval(g.timer);
        setTimeout(() => g.reject(error), 0);
      },
    },
  };
}

window.__mock = createMock(window.__mockScenario ?? {});

// Plays the scenario's status changes, so a page left alone shows a download running to its end.
{
  let at = 0;
  for (const step of window.__mockScenario?.statusScript ?? []) {
    at += step.afterMs;
    setTimeout(() => window.__mock.setStatus(step.status), at);
  }
}
