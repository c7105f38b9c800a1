// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { splitBlocks } from '../../src/lib/blocks';
import { MAX_MARKDOWN_CHARS, MAX_TABLE_COLUMNS, MAX_TABLE_ROWS, renderMarkdown, trimLongTables } from '../../src/lib/markdown';

function dom(markdown: string): HTMLElement {
  const root = document.createElement('div');
  root.innerHTML = renderMarkdown(markdown);
  return root;
}

/** Whatever the input, the output holds nothing that runs, loads or navigates. */
function expectInert(root: HTMLElement) {
  expect(root.querySelectorAll('script, style, img, iframe, object, embed, svg, math, form, input, link, meta, base').length).toBe(0);
  for (const el of root.querySelectorAll('*')) {
    for (const attr of el.attributes) {
      expect(attr.name.startsWith('on'), `${el.tagName} ${attr.name}`).toBe(false);
      expect(['href', 'class', 'start', 'type', 'rel']).toContain(attr.name);
    }
  }
  for (const a of root.querySelectorAll('a')) expect(a.getAttribute('href')).toMatch(/^(https?:\/\/|mailto:)/i);
}

describe('renderMarkdown', () => {
  it('renders the usual answer: headings, lists, emphasis, code and links', () => {
    const root = dom('## План\n\n1. **Учёт** расходов\n2. *Подушка*\n\nСм. [сайт](https://example.org/a?b=1) и `код`.');
    expect(root.querySelector('h2')?.textContent).toBe('План');
    expect(root.querySelectorAll('ol li').length).toBe(2);
    expect(root.querySelector('strong')?.textContent).toBe('Учёт');
    expect(root.querySelector('a')?.getAttribute('href')).toBe('https://example.org/a?b=1');
    expect(root.querySelector('a')?.getAttribute('rel')).toBe('noopener noreferrer');
    expect(root.querySelector('p code')?.textContent).toBe('код');
    expectInert(root);
  });

  it('wraps code blocks with their language and a copy button, content as text', () => {
    const root = dom('```python\nprint("<b>hi</b>")\n```');
    const block = root.querySelector('.code-block')!;
    expect(block.querySelector('.code-lang')?.textContent).toBe('python');
    expect(block.querySelector('button.code-copy')?.textContent).toBe('Копировать');
    expect(block.querySelector('code')?.textContent).toBe('print("<b>hi</b>")\n');
    expect(block.querySelector('b')).toBeNull();
  });

  it('keeps the numbers of a table cell whole: no line break inside "28 200 ₽"', () => {
    const root = dom('| Месяц | Сумма | Доля |\n|---|--:|--:|\n| Январь | 1 228 200 ₽ | 15 % |\n\nВ тексте 28 200 ₽ как есть.');
    const cells = [...root.querySelectorAll('td')].map((td) => td.textContent);
    expect(cells).toEqual(['Январь', '1\u00a0228\u00a0200\u00a0₽', '15\u00a0%']);
    expect(root.querySelector('p')?.textContent).toBe('В тексте 28 200 ₽ как есть.');
  });

  it('renders tables with alignment as classes, not style attributes', () => {
    const root = dom('| Статья | Сумма |\n|:--|--:|\n| Еда | 20 000 ₽ |\n| Жильё | 30 000 ₽ |');
    expect(root.querySelector('.table-wrap > table')).not.toBeNull();
    expect(root.querySelectorAll('tbody tr').length).toBe(2);
    expect(root.querySelector('th')?.className).toBe('align-left');
    expect(root.querySelector('td + td')?.className).toBe('align-right');
    expect(root.querySelector('[style]')).toBeNull();
  });

  const hostile: [string, string][] = [
    ['a script tag', '<script>window.pwned = 1</script>'],
    ['an image with onerror', '<img src=x onerror="window.pwned = 1">'],
    ['an svg with onload', '<svg onload="window.pwned=1"><circle r=1></svg>'],
    ['an iframe', '<iframe src="https://evil.example/"></iframe>'],
    ['a style tag', '<style>body{display:none}</style>'],
    ['a raw link with javascript', '<a href="javascript:alert(1)">жми</a>'],
    ['a javascript link', '[жми](javascript:alert(1))'],
    ['an upper-case javascript link', '[жми](JAVASCRIPT:alert(1))'],
    ['a javascript link with spaces', '[жми]( javascript:alert(1) )'],
    ['an entity-encoded javascript link', '[жми](&#106;avascript:alert(1))'],
    ['a vbscript link', '[жми](vbscript:msgbox(1))'],
    ['a data link', '[жми](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)'],
    ['a file link', '[жми](file:///etc/passwd)'],
    ['a relative link', '[жми](/settings)'],
    ['a reference link to javascript', '[жми][x]\n\n[x]: javascript:alert(1)'],
    ['an autolink to javascript', '<javascript:alert(1)>'],
    ['an image in markdown', '![кот](https://evil.example/track.png)'],
    ['an image with a javascript source', '![кот](javascript:alert(1))'],
    ['html inside a table cell', '| a |\n|---|\n| <img src=x onerror=alert(1)> |'],
    ['html inside a link text', '[<img src=x onerror=alert(1)>](https://example.org)'],
    ['a form', '<form action="https://evil.example"><input name=a></form>'],
    ['an html comment hiding a script', '<!-- --><script>alert(1)</script><!-- -->'],
    ['a meta refresh', '<meta http-equiv="refresh" content="0;url=https://evil.example">'],
  ];

  it.each(hostile)('keeps %s inert', (_, markdown) => {
    const root = dom(markdown);
    expectInert(root);
  });

  it('shows raw HTML as the text it is', () => {
    const root = dom('<script>alert(1)</script>');
    expect(root.textContent).toContain('<script>alert(1)</script>');
  });

  it('turns a markdown image into a plain link', () => {
    const root = dom('![диаграмма](https://example.org/d.png)');
    expect(root.querySelector('img')).toBeNull();
    expect(root.querySelector('a')?.getAttribute('href')).toBe('https://example.org/d.png');
    expect(root.querySelector('a')?.textContent).toBe('диаграмма');
  });

  it('cuts a huge table down quickly', () => {
    const columns = MAX_TABLE_COLUMNS + 20;
    const rows = 1000;
    const line = (cell: (j: number) => string) => `| ${Array.from({ length: columns }, (_, j) => cell(j)).join(' | ')} |`;
    const table = [line((j) => `h${j}`), line(() => '---'), ...Array.from({ length: rows }, (_, i) => line((j) => `${i}:${j}`))].join('\n');
    const started = performance.now();
    const root = dom(table);
    const elapsed = performance.now() - started;
    expect(root.querySelectorAll('tbody tr').length).toBe(MAX_TABLE_ROWS);
    expect(root.querySelectorAll('thead th').length).toBe(MAX_TABLE_COLUMNS);
    expect(root.querySelector('tbody tr')!.children.length).toBe(MAX_TABLE_COLUMNS);
    expect(root.querySelector('.table-note')?.textContent).toContain(`показаны первые ${MAX_TABLE_ROWS} строк`);
    // Linear work stays far below this even on a slow machine; a quadratic pass over the rows took 25 s.
    expect(elapsed).toBeLessThan(10000);
    expectInert(root);
  });

  it('keeps table-like lines inside code, and text after a long table', () => {
    const rows = Array.from({ length: MAX_TABLE_ROWS + 50 }, (_, i) => `| ${i} |`);
    const text = ['```', ...rows, '```', '', '| a |', '|---|', ...rows, '', 'Итог: всё.'].join('\n');
    const trimmed = trimLongTables(text);
    expect(trimmed.split('\n').length).toBe(2 + rows.length + 1 + 2 + MAX_TABLE_ROWS + 1 + 2);
    const root = dom(text);
    expect(root.querySelector('code')!.textContent!.split('\n').length).toBe(rows.length + 1);
    expect(root.querySelectorAll('tbody tr').length).toBe(MAX_TABLE_ROWS);
    expect(root.lastElementChild?.textContent).toBe('Итог: всё.');
  });

  it('formats only the beginning of an oversized answer, and says so', () => {
    const root = dom('слово '.repeat(MAX_MARKDOWN_CHARS / 3));
    expect(root.textContent!.length).toBeLessThan(MAX_MARKDOWN_CHARS + 500);
    expect(root.lastElementChild?.textContent).toContain('показано только его начало');
  });

  it('does not take a note-like text from the model as HTML', () => {
    const root = dom('<p class="table-note">поддельная <b>заметка</b></p>');
    expect(root.querySelector('.table-note')).toBeNull();
    expect(root.querySelector('b')).toBeNull();
  });

  it('survives pathological nesting', () => {
    const root = dom(`${'> '.repeat(500)}глубоко\n\n${'*'.repeat(5000)}\n\n${'['.repeat(5000)}`);
    expectInert(root);
  });
});

describe('splitBlocks', () => {
  it.each([
    ['one paragraph', 'Начните с учёта', ['Начните с учёта']],
    ['two paragraphs', 'Первый.\n\nВторой', ['Первый.\n\n', 'Второй']],
    ['a blank line at the end', 'Первый.\n\n', ['Первый.\n\n']],
    ['blank lines inside code', 'Код:\n\n```\na\n\nb\n```\n\nДальше', ['Код:\n\n', '```\na\n\nb\n```\n\n', 'Дальше']],
    ['an unclosed code block', 'Код:\n\n```\na\n\nb', ['Код:\n\n', '```\na\n\nb']],
    ['a list item continued after a blank line', '1. один\n\n   ещё\n\n2. два', ['1. один\n\n   ещё\n\n', '2. два']],
    ['the empty text', '', ['']],
  ])('%s', (_, text, blocks) => {
    expect(splitBlocks(text)).toEqual(blocks);
    expect(blocks.join('')).toBe(text);
  });

  it('renders paragraphs the same block by block as whole', () => {
    const text = '## План\n\nПервый абзац с **выделением**.\n\nВторой абзац и [ссылка](https://example.org/).\n\nТретий';
    expect(splitBlocks(text).map(renderMarkdown).join('')).toBe(renderMarkdown(text));
  });
});
