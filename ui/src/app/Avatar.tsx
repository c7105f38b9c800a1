// The assistant's picture. `is-speaking` adds the halo while an answer is read aloud.
import type { AssistantId } from '../lib/assistants';

export function Avatar({ assistant, speaking, size = 40 }: { assistant: AssistantId; speaking?: boolean; size?: number }) {
  return (
    <span
      class={`assistant-avatar avatar-${assistant || 'coach'}${speaking ? ' is-speaking' : ''}`}
      style={{ width: `${size}px`, height: `${size}px` }}
      data-testid="assistant-avatar"
    >
      <img src="/icon.png" alt="" draggable={false} />
    </span>
  );
}
