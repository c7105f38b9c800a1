// Assembles a streamed answer from "generation-token" pieces. Pieces can arrive far faster than the
// screen refreshes, so they are collected and shown once per frame; the call's result, when it
// comes, is the answer and replaces whatever was streamed.

export type Schedule = (flush: () => void) => () => void;

export const animationFrame: Schedule = (flush) => {
  const id = requestAnimationFrame(flush);
  return () => cancelAnimationFrame(id);
};

export class StreamAssembler {
  private text = '';
  private dirty = false;
  private cancelFlush: (() => void) | null = null;
  private done = false;

  constructor(
    private readonly onText: (text: string) => void,
    private readonly schedule: Schedule = animationFrame,
  ) {}

  get current(): string {
    return this.text;
  }

  get finished(): boolean {
    return this.done;
  }

  push(piece: string): void {
    if (this.done || typeof piece !== 'string' || piece === '') return;
    this.text += piece;
    this.dirty = true;
    if (!this.cancelFlush) this.cancelFlush = this.schedule(() => this.flush());
  }

  /** The call answered: its text is the answer, whatever the pieces said. */
  finish(result: string): string {
    this.close();
    this.text = result;
    this.onText(result);
    return result;
  }

  /** Stops showing pieces without an answer (the call failed); returns what was shown. */
  abort(): string {
    this.close();
    return this.text;
  }

  private close(): void {
    this.done = true;
    this.dirty = false;
    this.cancelFlush?.();
    this.cancelFlush = null;
  }

  private flush(): void {
    this.cancelFlush = null;
    if (!this.dirty || this.done) return;
    this.dirty = false;
    this.onText(this.text);
  }
}
