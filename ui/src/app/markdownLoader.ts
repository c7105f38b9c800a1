// The Markdown renderer (markdown-it, its entity tables and DOMPurify: over half of the page's script)
// is not needed until an answer is shown, so the first screen does not wait for it: it is fetched
// once the page is up, or the moment an answer needs it.
type MarkdownModule = typeof import('../lib/markdown');

let loaded: MarkdownModule | null = null;
let loading: Promise<MarkdownModule> | null = null;

/** The renderer when it is there, else null (and it is on its way). */
export function markdownRenderer(): MarkdownModule | null {
  if (!loaded) void loadMarkdown();
  return loaded;
}

/** The renderer's own script, named by the build (see build.mjs). */
declare const __VESTRION_RENDERER__: string;

export function loadMarkdown(): Promise<MarkdownModule> {
  loading ??= (import(/* a file of its own, not bundled */ __VESTRION_RENDERER__) as Promise<MarkdownModule>).then((m) => (loaded = m));
  return loading;
}
