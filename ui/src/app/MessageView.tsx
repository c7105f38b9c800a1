// One message of the conversation. Answers are Markdown rendered to sanitised HTML; clicks on
// their links and copy buttons are caught here, so the window itself never follows a link.
import { Component } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { AssistantId } from '../lib/assistants';
import type { Message } from '../lib/conversations';
import { countOf } from '../lib/format';
import { splitBlocks } from '../lib/blocks';
import { loadMarkdown, markdownRenderer } from './markdownLoader';
import type { Controller } from '../core/controller';
import { Avatar } from './Avatar';
import { FailureText } from './FailureText';
import { IconCopy, IconEdit, IconRefresh, IconSpeaker, IconStop } from './icons';

export interface MessageProps {
  controller: Controller;
  conversationId: string;
  assistantId: AssistantId;
  message: Message;
  isLastAnswer: boolean;
  isLastQuestion: boolean;
  editing: boolean;
  speaking: 'idle' | 'preparing' | 'playing';
  /** Sending is possible now (for regenerate and resend). */
  canAsk: boolean;
  busy: boolean;
}

// The HTML of a text is computed once, however often the list re-renders around it. While an
// answer streams, its finished blocks keep their HTML (and their laid-out lines) and only the last
// block is rendered again on each frame, so a frame costs the same early and late in a long
// answer; the finished answer is rendered whole.
interface MarkdownProps {
  text: string;
  streaming: boolean;
  onLink: (url: string) => void;
  onCopy: (text: string) => void;
}

class Markdown extends Component<MarkdownProps> {
  private parts: { source: string; html: string }[] = [];

  shouldComponentUpdate(next: MarkdownProps) {
    return next.text !== this.props.text || next.streaming !== this.props.streaming;
  }

  private html(index: number, source: string): string {
    const cached = this.parts[index];
    if (cached && cached.source === source) return cached.html;
    const html = source ? markdownRenderer()!.renderMarkdown(source) : '';
    this.parts[index] = { source, html };
    return html;
  }

  componentDidMount() {
    // Until the renderer has come (a saved conversation opened at once), the text shows as it is.
    if (!markdownRenderer()) void loadMarkdown().then(() => this.forceUpdate());
  }

  private onClick = (e: MouseEvent) => {
    const target = e.target as HTMLElement;
    const copy = target.closest('.code-copy');
    if (copy) {
      e.preventDefault();
      const code = copy.closest('.code-block')?.querySelector('code');
      if (code) this.props.onCopy(code.textContent ?? '');
      return;
    }
    const link = target.closest('a');
    if (link) {
      e.preventDefault();
      const href = link.getAttribute('href');
      if (href) this.props.onLink(href);
    }
  };

  render() {
    const { text, streaming } = this.props;
    if (!markdownRenderer()) return <div class="markdown is-plain">{text}</div>;
    if (!streaming) {
      return <div class="markdown" onClick={this.onClick} dangerouslySetInnerHTML={{ __html: this.html(0, text) }} />;
    }
    return (
      <div class="markdown" onClick={this.onClick}>
        {splitBlocks(text).map((block, i) => (
          <div key={i} class="markdown-part" dangerouslySetInnerHTML={{ __html: this.html(i + 1, block) }} />
        ))}
      </div>
    );
  }
}

function EditBox({ controller, initial, canAsk }: { controller: Controller; initial: string; canAsk: boolean }) {
  const [text, setText] = useState(initial);
  const ref = useRef<HTMLTextAreaElement>(null);
  // As the box is put in, so that what is typed at once goes into it.
  useLayoutEffect(() => {
    const area = ref.current;
    if (area) {
      area.focus();
      area.setSelectionRange(area.value.length, area.value.length);
    }
  }, []);
  const submit = () => {
    if (canAsk && text.trim()) controller.resendEdited(text);
  };
  return (
    <div class="edit-box">
      <textarea
        ref={ref}
        value={text}
        rows={3}
        aria-label="Изменить вопрос"
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
            e.preventDefault();
            submit();
          } else if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            controller.cancelEdit();
          }
        }}
      />
      <div class="edit-actions">
        <button type="button" class="btn btn-ghost" onClick={() => controller.cancelEdit()}>Отмена</button>
        <button type="button" class="btn btn-primary" disabled={!canAsk || !text.trim()} onClick={submit}>
          Отправить заново
        </button>
      </div>
    </div>
  );
}

export class MessageView extends Component<MessageProps> {
  shouldComponentUpdate(next: MessageProps) {
    const p = this.props;
    return (
      next.message !== p.message ||
      next.isLastAnswer !== p.isLastAnswer ||
      next.isLastQuestion !== p.isLastQuestion ||
      next.editing !== p.editing ||
      next.speaking !== p.speaking ||
      next.canAsk !== p.canAsk ||
      next.busy !== p.busy ||
      next.assistantId !== p.assistantId
    );
  }

  render() {
    const { controller, message, conversationId } = this.props;
    if (message.role === 'user') return this.renderQuestion();
    const streaming = message.status === 'streaming';
    const speaking = this.props.speaking;
    const onLink = (url: string) => controller.openLink(url);
    const onCopy = (text: string) => void controller.copy(text, 'Код скопирован.');
    return (
      <article class={`message answer${streaming ? ' is-streaming' : ''}`} data-message-id={message.id} data-status={message.status ?? 'done'}>
        <Avatar assistant={this.props.assistantId} speaking={speaking === 'playing'} size={34} />
        <div class="answer-body">
          {message.omitted ? (
            <p class="context-note" role="note">
              Чтобы уложиться в память модели, в этот ответ не вошли {countOf(message.omitted, 'раннее сообщение', 'ранних сообщения', 'ранних сообщений')} разговора.
            </p>
          ) : null}
          {message.content ? (
            <Markdown text={message.content} streaming={streaming} onLink={onLink} onCopy={onCopy} />
          ) : streaming ? (
            <p class="thinking" aria-live="polite">
              <span class="dots" aria-hidden="true"><i /><i /><i /></span> Ответ готовится…
            </p>
          ) : null}
          {streaming && message.content ? <span class="caret" aria-hidden="true" /> : null}
          {message.status === 'stopped' && message.interrupted ? (
            <p class="answer-note" data-testid="answer-interrupted">
              {message.content
                ? 'Ответ прервался: программа закрылась, пока он писался. Здесь то, что успело сохраниться.'
                : 'Ответ прервался: программа закрылась до того, как модель успела что-то написать.'}
            </p>
          ) : message.status === 'stopped' ? (
            <p class="answer-note">{message.content ? 'Ответ остановлен.' : 'Ответ остановлен до того, как модель успела что-то написать.'}</p>
          ) : null}
          {message.interrupted && !message.content && this.props.isLastAnswer ? (
            <div class="message-actions">
              <button type="button" class="action" data-action="regenerate" disabled={!this.props.canAsk}
                title={this.props.canAsk ? 'Получить другой ответ на тот же вопрос' : controller.sendBlockReason() ?? undefined}
                onClick={() => controller.regenerate(conversationId)}>
                <IconRefresh size={15} /> Другой ответ
              </button>
            </div>
          ) : null}
          {message.status === 'error' ? (
            <div class="answer-error" role="alert">
              <FailureText text={message.error ?? 'Не удалось получить ответ.'} />
              {this.props.isLastAnswer ? (
                <button type="button" class="btn btn-small" disabled={!this.props.canAsk}
                  onClick={() => controller.regenerate(conversationId, false)}>
                  <IconRefresh size={15} /> Повторить
                </button>
              ) : null}
            </div>
          ) : null}
          {!streaming && message.status !== 'error' && message.content ? (
            <div class="message-actions">
              <button type="button" class="action" onClick={() => void controller.copy(message.content, 'Ответ скопирован.')}>
                <IconCopy size={15} /> Копировать
              </button>
              <button
                type="button"
                class={`action${speaking !== 'idle' ? ' is-active' : ''}`}
                data-action="listen"
                aria-pressed={speaking !== 'idle'}
                onClick={() => void controller.speak(message)}
              >
                {speaking === 'idle' ? <><IconSpeaker size={15} /> Слушать</> : <><IconStop size={15} /> {speaking === 'preparing' ? 'Звук готовится…' : 'Остановить'}</>}
              </button>
              {this.props.isLastAnswer ? (
                <button type="button" class="action" data-action="regenerate" disabled={!this.props.canAsk}
                  onClick={() => controller.regenerate(conversationId)}>
                  <IconRefresh size={15} /> Другой ответ
                </button>
              ) : null}
            </div>
          ) : null}
        </div>
      </article>
    );
  }

  private renderQuestion() {
    const { controller, message, conversationId } = this.props;
    if (this.props.editing) {
      return (
        <article class="message question is-editing" data-message-id={message.id}>
          <EditBox controller={controller} initial={message.content} canAsk={this.props.canAsk} />
        </article>
      );
    }
    return (
      <article class="message question" data-message-id={message.id}>
        <div class="bubble">{message.content}</div>
        {this.props.isLastQuestion && !this.props.busy ? (
          <div class="message-actions question-actions">
            <button type="button" class="action" data-action="edit" onClick={() => controller.startEdit(conversationId, message.id)}>
              <IconEdit size={15} /> Изменить
            </button>
          </div>
        ) : null}
      </article>
    );
  }
}
