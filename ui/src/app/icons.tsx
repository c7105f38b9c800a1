// Line icons drawn inline, so the page loads no image files for them.
import type { JSX } from 'preact';

type IconProps = { size?: number } & JSX.SVGAttributes<SVGSVGElement>;

function icon(paths: JSX.Element, name: string) {
  const Icon = ({ size = 18, ...rest }: IconProps) => (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.8"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      class={`icon icon-${name}`}
      {...rest}
    >
      {paths}
    </svg>
  );
  return Icon;
}

export const IconPlus = icon(<path d="M12 5v14M5 12h14" />, 'plus');
export const IconSend = icon(<path d="M12 19V5M5 12l7-7 7 7" />, 'send');
export const IconStop = icon(<rect x="7" y="7" width="10" height="10" rx="2" fill="currentColor" stroke="none" />, 'stop');
export const IconCopy = icon(<><rect x="9" y="9" width="11" height="11" rx="2.5" /><path d="M5 15V6a2 2 0 0 1 2-2h9" /></>, 'copy');
export const IconRefresh = icon(<><path d="M20 11a8 8 0 0 0-14.5-4.5L4 8" /><path d="M4 4v4h4" /><path d="M4 13a8 8 0 0 0 14.5 4.5L20 16" /><path d="M20 20v-4h-4" /></>, 'refresh');
export const IconEdit = icon(<><path d="M4 20h4L19 9l-4-4L4 16v4z" /><path d="M13.5 6.5l4 4" /></>, 'edit');
export const IconSpeaker = icon(<><path d="M4 10v4h4l5 4V6L8 10H4z" /><path d="M16.5 8.5a5 5 0 0 1 0 7" /><path d="M19 6a8.5 8.5 0 0 1 0 12" /></>, 'speaker');
export const IconTrash = icon(<><path d="M4 7h16" /><path d="M10 11v6M14 11v6" /><path d="M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12" /><path d="M9 7V4h6v3" /></>, 'trash');
export const IconPencil = IconEdit;
export const IconUser = icon(<><circle cx="12" cy="8" r="4" /><path d="M4 21a8 8 0 0 1 16 0" /></>, 'user');
export const IconSettings = icon(<><circle cx="12" cy="12" r="3" /><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z" /></>, 'settings');
export const IconMenu = icon(<path d="M4 7h16M4 12h16M4 17h16" />, 'menu');
export const IconClose = icon(<path d="M6 6l12 12M18 6L6 18" />, 'close');
export const IconChevron = icon(<path d="M6 9l6 6 6-6" />, 'chevron');
export const IconWarning = icon(<><path d="M12 4l9 16H3L12 4z" /><path d="M12 10v4M12 17h.01" /></>, 'warning');
export const IconDownload = icon(<><path d="M12 4v11M7 10l5 5 5-5" /><path d="M5 20h14" /></>, 'download');
export const IconCheck = icon(<path d="M5 12l5 5 9-10" />, 'check');
export const IconSparkle = icon(<path d="M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8L12 3z" />, 'sparkle');
