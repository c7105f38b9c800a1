// The open conversation: its messages, or a welcome with the assistants and first questions.
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import type { Controller, UiState } from '../core/controller';
import { ASSISTANTS, type Assistant } from '../lib/assistants';
import type { Conversation } from '../lib/conversations';
import { Avatar } from './Avatar';
import { MessageView } from './MessageView';

function suggest(text: string) {
  window.dispatchEvent(new CustomEvent('vestrion:suggest', { detail: text }));
}

function EmptyState({ controller, assistant, state }: { controller: Controller; assistant: Assistant; state: UiState }) {
  // The name as the person wrote it under "Как к вам обращаться", whatever its order or length.
  const greeting = state.profile?.values.fullName.replace(/\s+/g, ' ').trim();
  return (
    <div class="welcome">
      <Avatar assistant={assistant.id} size={76} speaking={false} />
      <h1 class="welcome-title">{greeting ? `Здравствуйте, ${greeting}!` : 'Здравствуйте!'}</h1>
      <p class="welcome-text">
        Вестрион — личный финансовый коуч. Он работает прямо на этом компьютере: ваши вопросы и данные никуда не отправляются.
      </p>
      <div class="assistant-cards" role="radiogroup" aria-label="С кем поговорить">
        {ASSISTANTS.map((a) => (
          <button type="button" key={a.id || 'default'} role="radio" aria-checked={a.id === assistant.id}
            class={`assistant-card lift${a.id === assistant.id ? ' is-selected' : ''}`} data-assistant={a.id || 'default'}
            onClick={() => controller.setAssistant(a.id)}>
            <span class="assistant-card-name">{a.name}</span>
            <span class="assistant-card-desc">{a.description}</span>
          </button>
        ))}
      </div>
      <div class="suggestions">
        <h2 class="suggestions-title">Можно начать с вопроса</h2>
        <ul>
          {assistant.suggestions.map((s) => (
            <li key={s}>
              <button type="button" class="suggestion surface-line lift" onClick={() => suggest(s)}>{s}</button>
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}

export function ChatView({ controller, state, conversation, assistant }: {
  controller: Controller;
  state: UiState;
  conversation: Conversation | null;
  assistant: Assistant;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const messages = conversation?.messages ?? [];
  const last = messages[messages.length - 1];

  // Follow the answer as it grows, unless the reader scrolled up to read something else.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && stick.current && messages.length > 0) el.scrollTop = el.scrollHeight;
  }, [last?.content, messages.length, conversation?.id]);

  useEffect(() => {
    stick.current = true;
  }, [conversation?.id]);

  const onScroll = () => {
    const el = scroller.current;
    if (el) stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 80;
  };

  const canAsk = controller.sendBlockReason() === null;
  const busy = state.generation !== null;
  let lastQuestion = -1;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role === 'user') {
      lastQuestion = i;
      break;
    }
  }
  return (
    <div class="chat" ref={scroller} onScroll={onScroll} data-testid="chat">
      <div class="chat-inner">
        {conversation && messages.length > 0 ? <h1 class="visually-hidden">{conversation.title}</h1> : null}
        {conversation && messages.length > 0 ? (
          messages.map((m, i) => (
            <MessageView
              key={m.id}
              controller={controller}
              conversationId={conversation.id}
              assistantId={m.assistantId ?? conversation.assistantId}
              message={m}
              isLastAnswer={i === messages.length - 1 && m.role === 'assistant'}
              isLastQuestion={i === lastQuestion}
              editing={state.editing?.messageId === m.id}
              speaking={state.speech.messageId === m.id ? state.speech.phase : 'idle'}
              canAsk={canAsk}
              busy={busy}
            />
          ))
        ) : (
          <EmptyState controller={controller} assistant={assistant} state={state} />
        )}
      </div>
    </div>
  );
}
