// Reading an answer aloud: the voice prepared at start, one answer spoken at a time, stopped on
// request or when another is asked for.

import type { Message } from '../lib/conversations';
import { ERR_NO_SPEECH_TEXT, describeFailure, errorText } from '../lib/errors';
import { Part, type Shared } from './part';

export class Speech extends Part {
  private audio: HTMLAudioElement | null = null;
  private speechToken = 0;

  constructor(shared: Shared, private readonly createAudio: (url: string) => HTMLAudioElement) {
    super(shared);
  }

  preload(): void {
    this.bridge.invoke('preload_tts').catch((e) => {
      this.parts.notices.toast(describeFailure('подготовить голос для озвучки', e, 'Кнопка «Слушать» попробует ещё раз.'), 'info');
    });
  }

  async speak(message: Message): Promise<void> {
    const current = this.state.speech;
    if (current.messageId === message.id && current.phase !== 'idle') {
      this.stopSpeech();
      return;
    }
    this.stopSpeech();
    const token = ++this.speechToken;
    this.set({ speech: { messageId: message.id, phase: 'preparing' } });
    let url: unknown;
    try {
      url = await this.bridge.invoke('synthesize_speech', { text: message.content });
    } catch (e) {
      if (token !== this.speechToken) return;
      this.set({ speech: { messageId: null, phase: 'idle' } });
      // Nothing changes for an answer with nothing to speak, so there is nothing to try again.
      const nothing = errorText(e) === ERR_NO_SPEECH_TEXT;
      this.parts.notices.toast(describeFailure('озвучить ответ', e, nothing ? '' : 'Попробуйте ещё раз.'), 'error');
      return;
    }
    if (token !== this.speechToken) return;
    if (typeof url !== 'string' || !url.startsWith('data:audio/')) {
      this.set({ speech: { messageId: null, phase: 'idle' } });
      this.parts.notices.toast('Не удалось озвучить ответ: программа вернула звук в неожиданном виде.', 'error');
      return;
    }
    const audio = this.createAudio(url);
    this.audio = audio;
    const finished = () => {
      if (this.audio !== audio) return;
      this.audio = null;
      this.set({ speech: { messageId: null, phase: 'idle' } });
    };
    audio.addEventListener('ended', finished);
    audio.addEventListener('error', () => {
      if (this.audio !== audio) return;
      finished();
      this.parts.notices.toast('Не удалось воспроизвести звук. Проверьте, что звук в системе включён, и попробуйте ещё раз.', 'error');
    });
    try {
      await audio.play();
      if (this.audio === audio) this.set({ speech: { messageId: message.id, phase: 'playing' } });
    } catch (e) {
      if (this.audio !== audio) return;
      finished();
      this.parts.notices.toast(describeFailure('воспроизвести звук', e, 'Проверьте, что звук в системе включён, и попробуйте ещё раз.'), 'error');
    }
  }

  stopSpeech(): void {
    this.speechToken++;
    const audio = this.audio;
    this.audio = null;
    if (audio) {
      audio.pause();
      audio.removeAttribute('src');
    }
    if (this.state.speech.phase !== 'idle') this.set({ speech: { messageId: null, phase: 'idle' } });
  }
}
