import { useEffect } from 'preact/hooks';
import type { Controller } from '../core/controller';
import { useStore } from '../core/store';
import { AssistantPicker } from './AssistantPicker';
import { ChatView } from './ChatView';
import { Composer } from './Composer';
import { Dialog } from './Dialog';
import { ModelBadge, ModelPanel, StoragePanel } from './ModelPanel';
import { ProfileDialog } from './ProfileDialog';
import { SettingsDialog } from './SettingsDialog';
import { Sidebar } from './Sidebar';
import { Toasts } from './Toasts';
import { IconMenu } from './icons';

export function App({ controller }: { controller: Controller }) {
  const state = useStore(controller.store);
  const conversation = state.conversations.find((c) => c.id === state.activeId) ?? null;
  const assistant = controller.assistantOf(conversation);
  const generation = state.generation;

  // Esc stops the answer being written (dialogs and menus catch their own Esc first).
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !e.defaultPrevented && controller.state.generation) {
        e.preventDefault();
        controller.stop();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [controller]);

  const speakingHere =
    state.speech.phase === 'playing' && !!conversation?.messages.some((m) => m.id === state.speech.messageId);

  return (
    <div class={`app${state.sidebarOpen ? ' sidebar-open' : ''}`}>
      <Sidebar controller={controller} state={state} />
      {state.sidebarOpen ? <div class="sidebar-scrim" onClick={() => controller.toggleSidebar(false)} /> : null}
      <main class="main">
        <header class="topbar">
          <button type="button" class="icon-button sidebar-toggle" aria-label="Показать разговоры" onClick={() => controller.toggleSidebar()}>
            <IconMenu size={20} />
          </button>
          <AssistantPicker controller={controller} current={assistant} speaking={speakingHere} />
          <ModelBadge state={state} />
        </header>
        <div class="panels">
          <StoragePanel controller={controller} state={state} />
          <ModelPanel controller={controller} state={state} />
        </div>
        <ChatView controller={controller} state={state} conversation={conversation} assistant={assistant} />
        <Composer
          key={conversation?.id ?? 'new'}
          controller={controller}
          conversationId={conversation?.id ?? null}
          blockReason={controller.sendBlockReason()}
          generating={generation !== null}
          stopping={generation?.stopping ?? false}
        />
      </main>
      {/* The forms start from the document as read: opened before it arrived, they start again then. */}
      {state.dialog === 'profile' ? <ProfileDialog key={state.profile ? 'read' : 'unread'} controller={controller} state={state} /> : null}
      {state.dialog === 'settings' ? <SettingsDialog key={state.settings ? 'read' : 'unread'} controller={controller} state={state} /> : null}
      {state.confirm ? (
        <Dialog title={state.confirm.title} testId="confirm-dialog" onClose={() => controller.answerConfirm(false)}
          footer={
            <>
              <button type="button" class="btn btn-ghost" onClick={() => controller.answerConfirm(false)}>Отмена</button>
              <button type="button" class={`btn ${state.confirm.danger ? 'btn-danger' : 'btn-primary'}`} data-action="confirm"
                onClick={() => controller.answerConfirm(true)}>
                {state.confirm.confirm}
              </button>
            </>
          }>
          <p class="dialog-intro">{state.confirm.text}</p>
        </Dialog>
      ) : null}
      <Toasts controller={controller} toasts={state.toasts} />
    </div>
  );
}
