// Toasts, the confirmation dialog, the sidebar, links and the clipboard: what the page tells and
// asks the user, and what it hands to the system.

import { routeLink } from '../lib/links';
import { describeFailure } from '../lib/errors';
import { Part, type Shared } from './part';
import type { ConfirmRequest, Toast, ToastAction } from './state';

declare const __VESTRION_SITE_HOST__: string;
export const SITE_HOST = typeof __VESTRION_SITE_HOST__ === 'string' ? __VESTRION_SITE_HOST__ : 'quorvex.ru';

const TOAST_MS = { info: 5000, error: 12000 };

export class Notices extends Part {
  private toastId = 0;

  constructor(shared: Shared, private readonly copyImpl: (text: string) => Promise<void> = copyToClipboard) {
    super(shared);
  }

  openLink(url: string): void {
    const route = routeLink(url, SITE_HOST);
    if (!route.command) {
      this.toast('Эту ссылку открыть нельзя: программа открывает только адреса http, https и mailto.', 'error');
      return;
    }
    this.bridge.invoke(route.command, { url: route.url }).catch((e) => {
      this.toast(describeFailure('открыть ссылку', e), 'error', { label: 'Скопировать ссылку', run: () => void this.copy(url) });
    });
  }

  async copy(text: string, what = 'Текст скопирован.'): Promise<void> {
    try {
      await this.copyImpl(text);
      this.toast(what, 'info');
    } catch (e) {
      this.toast('Не удалось скопировать в буфер обмена. Выделите текст и нажмите Ctrl+C.', 'error');
    }
  }

  toast(text: string, tone: Toast['tone'], action?: ToastAction): void {
    const id = ++this.toastId;
    this.set((s) => ({ toasts: [...s.toasts.slice(-3), { id, text, tone, action }] }));
    setTimeout(() => this.dismissToast(id), action ? TOAST_MS.error : TOAST_MS[tone]);
  }

  dismissToast(id: number): void {
    if (this.state.toasts.some((t) => t.id === id)) this.set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
  }

  ask(request: ConfirmRequest): void {
    this.set({ confirm: request });
  }

  answerConfirm(yes: boolean): void {
    const request = this.state.confirm;
    this.set({ confirm: null });
    if (yes && request) request.run();
  }

  toggleSidebar(open?: boolean): void {
    this.set((s) => ({ sidebarOpen: open ?? !s.sidebarOpen }));
  }
}

async function copyToClipboard(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // Falls back below: some engines refuse the asynchronous clipboard without permission.
    }
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.className = 'clipboard-helper';
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  if (!ok) throw new Error('copy refused');
}
