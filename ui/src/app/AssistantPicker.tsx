// The assistant of the conversation: one of four, chosen per conversation. A menu button: Enter,
// Space or ArrowDown open the menu on the chosen assistant, the arrows, Home and End move between
// the four, Esc closes it and gives the focus back to the button.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ASSISTANTS, type Assistant } from '../lib/assistants';
import type { Controller } from '../core/controller';
import { Avatar } from './Avatar';
import { IconCheck, IconChevron } from './icons';

export function AssistantPicker({ controller, current, speaking }: { controller: Controller; current: Assistant; speaking: boolean }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  /** Which item takes the focus when the menu opens: the chosen one, or the last one (ArrowUp). */
  const focusOnOpen = useRef<'current' | 'last'>('current');

  const items = () => [...(menu.current?.querySelectorAll<HTMLButtonElement>('[role=menuitemradio]') ?? [])];
  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };

  // As the menu is put in, not after it is drawn: a key pressed at once (Esc, an arrow) finds the
  // focus in the menu and its handlers there.
  useLayoutEffect(() => {
    if (!open) return;
    const list = items();
    const start = focusOnOpen.current === 'last' ? list.length - 1 : Math.max(0, list.findIndex((b) => b.getAttribute('aria-checked') === 'true'));
    list[start]?.focus();
    const outside = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        // Caught before the page's own Esc (which stops an answer being written).
        e.stopPropagation();
        close(true);
      }
    };
    document.addEventListener('mousedown', outside);
    window.addEventListener('keydown', key, true);
    return () => {
      document.removeEventListener('mousedown', outside);
      window.removeEventListener('keydown', key, true);
    };
  }, [open]);

  const onButtonKey = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      focusOnOpen.current = e.key === 'ArrowUp' ? 'last' : 'current';
      setOpen(true);
    }
  };

  const onMenuKey = (e: KeyboardEvent) => {
    const list = items();
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    const move = (to: number) => {
      e.preventDefault();
      list[(to + list.length) % list.length]?.focus();
    };
    if (e.key === 'ArrowDown') move(at + 1);
    else if (e.key === 'ArrowUp') move(at - 1);
    else if (e.key === 'Home') move(0);
    else if (e.key === 'End') move(list.length - 1);
    else if (e.key === 'Tab') close(false);
  };

  return (
    <div class="assistant-picker" ref={root}>
      <button ref={button} type="button" class="assistant-current" id="assistant-button" aria-haspopup="menu" aria-expanded={open}
        aria-controls={open ? 'assistant-menu' : undefined} data-action="pick-assistant"
        onClick={() => {
          focusOnOpen.current = 'current';
          setOpen(!open);
        }}
        onKeyDown={onButtonKey}>
        <Avatar assistant={current.id} speaking={speaking} size={40} />
        <span class="assistant-text">
          <span class="assistant-name">{current.name} <IconChevron size={15} /></span>
          <span class="assistant-desc">{current.description}</span>
        </span>
      </button>
      {open ? (
        <div ref={menu} id="assistant-menu" class="assistant-menu surface-card" role="menu" aria-label="Ассистент"
          onKeyDown={onMenuKey}>
          {ASSISTANTS.map((a) => (
            <button key={a.id || 'default'} type="button" role="menuitemradio" aria-checked={a.id === current.id} tabIndex={-1}
              class="assistant-option" data-assistant={a.id || 'default'}
              onClick={() => {
                controller.setAssistant(a.id);
                close(true);
              }}>
              <Avatar assistant={a.id} size={32} />
              <span class="assistant-text">
                <span class="assistant-name">{a.name}</span>
                <span class="assistant-desc">{a.description}</span>
              </span>
              {a.id === current.id ? <IconCheck size={16} /> : null}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
