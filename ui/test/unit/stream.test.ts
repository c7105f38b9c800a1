import { describe, expect, it } from 'vitest';
import { StreamAssembler } from '../../src/lib/stream';

/** A frame clock the test advances by hand. */
function frames() {
  let queued: (() => void)[] = [];
  return {
    schedule: (flush: () => void) => {
      queued.push(flush);
      return () => {
        queued = queued.filter((f) => f !== flush);
      };
    },
    tick() {
      const run = queued;
      queued = [];
      run.forEach((f) => f());
    },
    get pending() {
      return queued.length;
    },
  };
}

describe('StreamAssembler', () => {
  it('shows all pieces of one frame at once, in order', () => {
    const clock = frames();
    const shown: string[] = [];
    const s = new StreamAssembler((t) => shown.push(t), clock.schedule);
    s.push('При');
    s.push('вет');
    s.push(', ');
    expect(shown).toEqual([]);
    expect(clock.pending).toBe(1);
    clock.tick();
    s.push('мир');
    clock.tick();
    clock.tick();
    expect(shown).toEqual(['Привет, ', 'Привет, мир']);
  });

  it('takes the call result as the answer, even when it differs from the pieces', () => {
    const clock = frames();
    const shown: string[] = [];
    const s = new StreamAssembler((t) => shown.push(t), clock.schedule);
    s.push('черно');
    expect(s.finish('Окончательный ответ')).toBe('Окончательный ответ');
    clock.tick();
    s.push('опоздавший кусок');
    clock.tick();
    expect(shown).toEqual(['Окончательный ответ']);
    expect(s.current).toBe('Окончательный ответ');
  });

  it('ignores empty and non-text pieces', () => {
    const clock = frames();
    const s = new StreamAssembler(() => {}, clock.schedule);
    s.push('');
    s.push(42 as unknown as string);
    expect(clock.pending).toBe(0);
    expect(s.current).toBe('');
  });

  it('keeps what was shown when the call fails', () => {
    const clock = frames();
    const shown: string[] = [];
    const s = new StreamAssembler((t) => shown.push(t), clock.schedule);
    s.push('Часть');
    clock.tick();
    s.push(' ещё');
    expect(s.abort()).toBe('Часть ещё');
    clock.tick();
    expect(shown).toEqual(['Часть']);
    expect(s.finished).toBe(true);
  });

  it('keeps a long stream whole', () => {
    const clock = frames();
    let last = '';
    const s = new StreamAssembler((t) => (last = t), clock.schedule);
    let expected = '';
    for (let i = 0; i < 5000; i++) {
      const piece = `т${i} `;
      expected += piece;
      s.push(piece);
      if (i % 97 === 0) clock.tick();
    }
    clock.tick();
    expect(last).toBe(expected);
  });
});
