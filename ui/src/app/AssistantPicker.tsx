// The assistant of the conversation: one of four, chosen per conversation.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ASSISTANTS, type Assistant } from '../lib/assistants';
import type { Controller } from '../core/controller';
import { Avatar } from './Avatar';
import { IconCheck, IconChevron } from './icons';

export function AssistantPicker({ controller, current, speaking }: { controller: Controller; current: Assistant; speaking: boolean }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const close = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        setOpen(false);
      }
    };
    document.addEventListener('mousedown', close);
    window.addEventListener('keydown', key, true);
    return () => {
      document.removeEventListener('mousedown', close);
      window.removeEventListener('keydown', key, true);
    };
  }, [open]);
  return (
    <div class="assistant-picker" ref={root}>
      <button type="button" class="assistant-current" aria-haspopup="listbox" aria-expanded={open} data-action="pick-assistant"
        onClick={() => setOpen(!open)}>
        <Avatar assistant={current.id} speaking={speaking} size={40} />
        <span class="assistant-text">
          <span class="assistant-name">{current.name} <IconChevron size={15} /></span>
          <span class="assistant-desc">{current.description}</span>
        </span>
      </button>
      {open ? (
        <ul class="assistant-menu surface-card" role="listbox" aria-label="Ассистент">
          {ASSISTANTS.map((a) => (
            <li key={a.id || 'default'}>
              <button type="button" role="option" aria-selected={a.id === current.id} class="assistant-option" data-assistant={a.id || 'default'}
                onClick={() => {
                  controller.setAssistant(a.id);
                  setOpen(false);
                }}>
                <Avatar assistant={a.id} size={32} />
                <span class="assistant-text">
                  <span class="assistant-name">{a.name}</span>
                  <span class="assistant-desc">{a.description}</span>
                </span>
                {a.id === current.id ? <IconCheck size={16} /> : null}
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
