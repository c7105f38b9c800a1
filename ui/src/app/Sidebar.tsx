// The conversations, newest first, with rename and delete (which can be undone).
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { Controller, UiState } from '../core/controller';
import type { Conversation } from '../lib/conversations';
import { formatWhen } from '../lib/format';
import { assistantById } from '../lib/assistants';
import { IconClose, IconPencil, IconPlus, IconSettings, IconTrash, IconUser } from './icons';

function ConversationItem({ controller, conversation, active, generating }: {
  controller: Controller;
  conversation: Conversation;
  active: boolean;
  generating: boolean;
}) {
  const [renaming, setRenaming] = useState(false);
  const [title, setTitle] = useState(conversation.title);
  const input = useRef<HTMLInputElement>(null);
  // As the field is put in, so that what is typed at once goes into it.
  useLayoutEffect(() => {
    if (renaming) {
      input.current?.focus();
      input.current?.select();
    }
  }, [renaming]);
  const finish = (keep: boolean) => {
    if (keep) controller.rename(conversation.id, title);
    setRenaming(false);
  };
  if (renaming) {
    return (
      <li class="conv-item is-renaming">
        <input
          ref={input}
          class="conv-rename"
          value={title}
          maxLength={120}
          aria-label="Название разговора"
          onInput={(e) => setTitle((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') finish(true);
            if (e.key === 'Escape') {
              e.stopPropagation();
              finish(false);
            }
          }}
          onBlur={() => finish(true)}
        />
      </li>
    );
  }
  return (
    <li class={`conv-item${active ? ' is-active' : ''}`} data-conversation-id={conversation.id}>
      <button type="button" class="conv-open" aria-current={active ? 'page' : undefined} onClick={() => controller.select(conversation.id)}>
        <span class="conv-title">{conversation.title}</span>
        <span class="conv-meta">
          {generating ? <span class="conv-live">пишется ответ…</span> : formatWhen(conversation.updatedAt)}
          {conversation.assistantId ? ` · ${assistantById(conversation.assistantId).name}` : ''}
        </span>
      </button>
      <span class="conv-tools">
        <button type="button" class="icon-button" aria-label="Переименовать" data-tip="Переименовать" data-tip-side="left" data-action="rename"
          onClick={() => {
            setTitle(conversation.title);
            setRenaming(true);
          }}>
          <IconPencil size={15} />
        </button>
        <button type="button" class="icon-button" aria-label="Удалить" data-tip="Удалить" data-tip-side="left" data-action="delete"
          onClick={() => controller.remove(conversation.id)}>
          <IconTrash size={15} />
        </button>
      </span>
    </li>
  );
}

export function Sidebar({ controller, state }: { controller: Controller; state: UiState }) {
  const blocked = state.storage.phase === 'blocked';
  return (
    <aside class={`sidebar sidebar-shell${state.sidebarOpen ? ' is-open' : ''}`} aria-label="Разговоры">
      <div class="brand">
        <img class="brand-icon" src="/icon.png" alt="" width={36} height={36} />
        <div>
          <div class="brand-name">Вестрион</div>
          <div class="brand-tag">личный финансовый коуч</div>
        </div>
        <button type="button" class="icon-button sidebar-close" aria-label="Скрыть список" onClick={() => controller.toggleSidebar(false)}>
          <IconClose size={18} />
        </button>
      </div>
      <button type="button" class="new-chat lift" data-action="new-conversation" onClick={() => controller.newConversation()}>
        <IconPlus size={17} /> Новый разговор
      </button>
      <nav class="conv-nav">
        <h2 class="conv-heading">Разговоры</h2>
        {state.storage.phase === 'loading' ? <p class="conv-empty">Разговоры читаются…</p> : null}
        {state.storage.phase !== 'loading' && state.conversations.length === 0 ? (
          <p class="conv-empty">Здесь появятся ваши разговоры.</p>
        ) : null}
        <ul class="conv-list">
          {state.conversations.map((c) => (
            <ConversationItem
              key={c.id}
              controller={controller}
              conversation={c}
              active={c.id === state.activeId}
              generating={state.generation?.conversationId === c.id}
            />
          ))}
        </ul>
      </nav>
      {blocked ? (
        <p class="storage-note" role="note">Разговоры сейчас не сохраняются: файл с прежними разговорами недоступен.</p>
      ) : null}
      <div class="sidebar-foot">
        <button type="button" class="foot-button" data-action="open-profile" onClick={() => controller.openDialog('profile')}>
          <IconUser size={17} /> Профиль
        </button>
        <button type="button" class="foot-button" data-action="open-settings" onClick={() => controller.openDialog('settings')}>
          <IconSettings size={17} /> Настройки
        </button>
      </div>
    </aside>
  );
}
