// Markdown of the model's answers to HTML. The model's text is untrusted: raw HTML is never parsed
// as HTML, links are kept only for http, https and mailto (and are opened through the core, never
// by navigating the window), images become plain links, and the result goes through DOMPurify with
// a short list of tags and attributes as a second line of defence.

import MarkdownIt from 'markdown-it';
import type Token from 'markdown-it/lib/token.mjs';
import DOMPurify from 'dompurify';

/** More rows than this are not drawn: a table that long is unreadable and slow to lay out. */
export const MAX_TABLE_ROWS = 200;
export const MAX_TABLE_COLUMNS = 24;
/** An answer is a few thousand characters; beyond this the rest is not formatted at all. */
export const MAX_MARKDOWN_CHARS = 100_000;

const ALLOWED_LINK = /^(?:https?:\/\/|mailto:)/i;

const md = new MarkdownIt({ html: false, linkify: true, typographer: false, breaks: false });

md.validateLink = (url: string) => ALLOWED_LINK.test(url.trim());

const escapeHtml = md.utils.escapeHtml;

md.renderer.rules.fence = (tokens, idx) => {
  const token = tokens[idx];
  const lang = token.info.trim().split(/\s+/)[0] ?? '';
  return codeBlock(token.content, lang);
};
md.renderer.rules.code_block = (tokens, idx) => codeBlock(tokens[idx].content, '');

function codeBlock(content: string, lang: string): string {
  const label = lang ? `<span class="code-lang">${escapeHtml(lang)}</span>` : '<span class="code-lang"></span>';
  return (
    `<div class="code-block">` +
    `<div class="code-head">${label}<button type="button" class="code-copy">Копировать</button></div>` +
    `<pre><code>${escapeHtml(content)}</code></pre></div>\n`
  );
}

// An image would make the page fetch whatever the model named: show it as a link instead.
md.renderer.rules.image = (tokens, idx) => {
  const token = tokens[idx];
  const src = token.attrGet('src') ?? '';
  const alt = token.children ? md.renderer.renderInlineAsText(token.children, md.options, {}) : token.content;
  const text = escapeHtml(alt || 'изображение');
  return ALLOWED_LINK.test(src) ? `<a href="${escapeHtml(src)}">${text}</a>` : text;
};

md.renderer.rules.table_open = () => '<div class="table-wrap"><table>\n';
md.renderer.rules.table_close = () => '</table></div>\n';

// Cell alignment comes as a style attribute, which the page's security policy does not apply;
// a class does the same job. Oversized tables are cut down here, before anything is rendered.
md.core.ruler.push('vestrion_tables', (state) => {
  const out: Token[] = [];
  const tokens = state.tokens;
  let i = 0;
  while (i < tokens.length) {
    const token = tokens[i];
    if (token.type !== 'table_open') {
      out.push(token);
      i++;
      continue;
    }
    let bodyRows = 0;
    let droppedRows = 0;
    let droppedColumns = false;
    let column = 0;
    let skipping = false;
    let body = false;
    for (; i < tokens.length; i++) {
      const t = tokens[i];
      if (t.type === 'tbody_open') body = true;
      if (t.type === 'tr_open') {
        column = 0;
        if (body) {
          bodyRows++;
          skipping = bodyRows > MAX_TABLE_ROWS;
          if (skipping) droppedRows++;
        }
      }
      if (t.type === 'th_open' || t.type === 'td_open') {
        column++;
        const style = t.attrGet('style');
        if (style) {
          t.attrs = (t.attrs ?? []).filter(([name]) => name !== 'style');
          const align = /text-align:(left|center|right)/.exec(style)?.[1];
          if (align) t.attrJoin('class', `align-${align}`);
        }
      }
      const cellOverflow = column > MAX_TABLE_COLUMNS &&
        ['th_open', 'td_open', 'inline', 'th_close', 'td_close'].includes(t.type);
      if (cellOverflow) droppedColumns = true;
      const keep = !cellOverflow && !(skipping && t.type !== 'tbody_close' && t.type !== 'table_close');
      if (keep) out.push(t);
      if (t.type === 'tr_close') skipping = false;
      if (t.type === 'table_close') {
        i++;
        break;
      }
    }
    if (droppedRows > 0 || droppedColumns) {
      const parts = [];
      if (droppedRows > 0) parts.push(`показаны первые ${MAX_TABLE_ROWS} строк`);
      if (droppedColumns) parts.push(`показаны первые ${MAX_TABLE_COLUMNS} столбцов`);
      const note = new state.Token('html_block', '', 0);
      note.content = `<p class="table-note">Таблица сокращена: ${parts.join(', ')}.</p>\n`;
      out.push(note);
    }
  }
  state.tokens = out;
});

// In a table cell a number must not break across lines: the space between its groups of digits
// ("28 200") and before its unit ("200 ₽", "15 %") becomes a non-breaking one.
const NUMBER_SPACE = /(\d)[ \u2009](?=\d{3}(?!\d)|[₽$€%]|руб)/g;

export function keepNumbersWhole(text: string): string {
  return text.replace(NUMBER_SPACE, '$1\u00a0');
}

md.core.ruler.push('vestrion_table_numbers', (state) => {
  let inTable = false;
  for (const token of state.tokens) {
    if (token.type === 'table_open') inTable = true;
    else if (token.type === 'table_close') inTable = false;
    else if (inTable && token.type === 'inline') {
      for (const child of token.children ?? []) if (child.type === 'text') child.content = keepNumbersWhole(child.content);
    }
  }
});

// Only the notes made above may pass as HTML; with html:false the parser makes no html tokens of
// its own, and this rule keeps it that way even if that option ever changes.
md.renderer.rules.html_block = (tokens, idx) =>
  tokens[idx].content.startsWith('<p class="table-note">') ? tokens[idx].content : escapeHtml(tokens[idx].content);
md.renderer.rules.html_inline = (tokens, idx) => escapeHtml(tokens[idx].content);

const PURIFY_CONFIG = {
  ALLOWED_TAGS: [
    'a', 'b', 'blockquote', 'br', 'button', 'code', 'del', 'div', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
    'hr', 'i', 'li', 'ol', 'p', 'pre', 's', 'span', 'strong', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'ul',
  ],
  ALLOWED_ATTR: ['href', 'class', 'start', 'type'],
  ALLOWED_URI_REGEXP: /^(?:https?:\/\/|mailto:)/i,
  ALLOW_DATA_ATTR: false,
};

let hooked = false;

function purify(html: string): string {
  if (!hooked) {
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A') node.setAttribute('rel', 'noopener noreferrer');
    });
    hooked = true;
  }
  return DOMPurify.sanitize(html, PURIFY_CONFIG) as unknown as string;
}

/**
 * Drops the rows of a long run of table lines before parsing, which costs time in proportion to
 * every cell. One row more than is shown stays, so that the table rule above still sees the table
 * was longer and says so. Lines inside fenced code are left alone.
 */
export function trimLongTables(text: string): string {
  const lines = text.split('\n');
  const out: string[] = [];
  let fence: string | null = null;
  let run = 0;
  for (const line of lines) {
    const marker = /^\s{0,3}(`{3,}|~{3,})/.exec(line)?.[1];
    if (marker && (fence === null || (marker[0] === fence[0] && marker.length >= fence.length))) {
      fence = fence === null ? marker : null;
      run = 0;
      out.push(line);
      continue;
    }
    if (fence === null && line.includes('|')) {
      run++;
      // header, delimiter row, the rows shown and one more
      if (run > MAX_TABLE_ROWS + 3) continue;
    } else {
      run = 0;
    }
    out.push(line);
  }
  return out.join('\n');
}

/** Safe HTML for an answer's Markdown. */
export function renderMarkdown(text: string): string {
  let source = text;
  let cut = false;
  if (source.length > MAX_MARKDOWN_CHARS) {
    source = source.slice(0, MAX_MARKDOWN_CHARS);
    cut = true;
  }
  const html = md.render(trimLongTables(source));
  const note = cut
    ? '<p class="table-note">Ответ слишком длинный, поэтому показано только его начало. Полный текст можно скопировать кнопкой «Копировать».</p>'
    : '';
  return purify(html + note);
}
