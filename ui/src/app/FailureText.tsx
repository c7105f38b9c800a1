// A failure as the person reads it: the sentence, and the original text folded away under
// "Подробнее" for whoever needs it (support, a bug report).
import { failureParts } from '../lib/errors';

/** `after`: a sentence of the caller's, read right after the failure's own. */
export function FailureText({ text, inline, after }: { text: string; inline?: boolean; after?: string }) {
  const { sentence, detail } = failureParts(text);
  const Sentence = inline ? 'span' : 'p';
  return (
    <>
      <Sentence class="failure-sentence">{after ? `${sentence} ${after}` : sentence}</Sentence>
      {detail ? (
        <details class="failure-detail">
          <summary>Подробнее</summary>
          <p class="failure-original" data-testid="failure-original">{detail}</p>
        </details>
      ) : null}
    </>
  );
}
