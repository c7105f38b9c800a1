// The blocks of a growing answer, for rendering it piece by piece. Apart from the Markdown renderer
// so that the first screen does not load the renderer for it.

/**
 * Splits a growing answer into its blocks: a new one starts at a line after a blank line, outside
 * fenced code, unless the line is indented (it continues a list item). The pieces joined give the
 * text back. While an answer streams, each finished block is rendered once and only the last one
 * again on every frame; the finished answer is rendered whole.
 */
export function splitBlocks(text: string): string[] {
  const blocks: string[] = [];
  let fence: string | null = null;
  let start = 0;
  let offset = 0;
  let previousBlank = false;
  for (const line of text.split('\n')) {
    const marker = /^\s{0,3}(`{3,}|~{3,})/.exec(line)?.[1];
    const opensFence: boolean = marker !== undefined && fence === null;
    const blank = line.trim() === '';
    if (fence === null && previousBlank && !blank && !/^\s/.test(line) && offset > start) {
      blocks.push(text.slice(start, offset));
      start = offset;
    }
    if (marker && (opensFence || (marker[0] === fence![0] && marker.length >= fence!.length))) {
      fence = opensFence ? marker : null;
    }
    previousBlank = blank && fence === null;
    offset += line.length + 1;
  }
  blocks.push(text.slice(start));
  return blocks;
}
