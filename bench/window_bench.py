#!/usr/bin/env python3
"""Real window benchmark, under Xvfb against scripts/serve-models serving the generated models:

  start -> interactive: from starting the program to its page being usable (the question box in the
    document and two frames drawn after it), beside a minimal WebKitGTK window loading a static page;
  first token -> painted: from the first "generation-token" event of an answer arriving in the page
    to the first frame drawn after the piece is in the answer, beside a bare element that gets the
    same piece the moment it arrives, drawn in the same page and run.

usage: bench/window_bench.py [--quick] BUILD_DIR [RUNS]

RUNS defaults to 5, 2 with --quick. Ends with RESULT lines (bench/README.md); exits 77 when the
programs it runs are not built.

Both use the probe build (build/vestrion-probe), which reports the page's requests on stderr.
"""
import json
import os
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from shell_bench import start_xvfb  # noqa: E402

# A scripted model: fifteen words and the end, so each answer ends soon after its first piece
# (random weights would write until maxTokens, which on a small machine takes minutes).
SERVED = {"model-s.gguf": "chat-story.gguf", "embed.gguf": "embed.gguf", "tts.onnx": "voice.onnx",
          "tts.onnx.json": "voice.onnx.json"}

# Run in the page once it has loaded: report when the question box is there and two frames are drawn.
INTERACTIVE = r"""(function wait() {
  if (!document.querySelector('#question')) return requestAnimationFrame(wait);
  requestAnimationFrame(() => requestAnimationFrame(() =>
    window.vestrion.invoke('probe-interactive', { ms: performance.now() }).catch(() => {})));
})();"""

# Run in the page once it has loaded: wait for the model, then ask QUESTIONS questions one after the
# other; for each, time the first piece from its arrival to the frames that show it.
TOKENS = r"""(async (count) => {
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  const until = async (check) => { while (!check()) await frame(); };
  await until(() => document.querySelector('[data-testid=model-badge].state-ready') && !document.querySelector('#question').disabled);
  const bare = document.createElement('div');
  bare.style.cssText = 'position:fixed;left:0;bottom:0;font-size:12px';
  document.body.appendChild(bare);
  let arrival = null;
  let firstPiece = null;
  let bareMs = null;
  // Registered after the page's own listener, so it runs right after the page has taken the piece.
  window.vestrion.listen('generation-token', ({ payload }) => {
    if (arrival !== null) return;
    arrival = performance.now();
    firstPiece = payload;
    bare.textContent = payload;
    frame().then((t) => { bareMs = t - arrival; });
  });
  for (let i = 0; i < count; i++) {
    arrival = null;
    bareMs = null;
    const before = document.querySelectorAll('article.answer').length;
    const box = document.querySelector('#question');
    const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
    set.call(box, 'Как накопить на отпуск за полгода? Вопрос ' + (i + 1));
    box.dispatchEvent(new Event('input', { bubbles: true }));
    await frame();  // the page takes the text in its next render
    await frame();
    box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    const answer = () => document.querySelectorAll('article.answer')[before];
    const shown = () => {
      const a = answer();
      const text = a && (a.querySelector('.markdown') ?? a).textContent;
      return arrival !== null && text && text.trim().length > 0;
    };
    const failed = () => answer()?.dataset.status === 'error';
    await until(() => shown() || failed());
    if (failed()) {
      await window.vestrion.invoke('probe-token', { error: answer().textContent }).catch(() => {});
      continue;
    }
    const painted = (await frame()) - arrival;
    await until(() => bareMs !== null);
    await window.vestrion.invoke('probe-token', { pageMs: painted, bareMs, piece: firstPiece }).catch(() => {});
    await until(() => answer()?.dataset.status && answer().dataset.status !== 'streaming' && !answer().classList.contains('is-streaming'));
  }
  await window.vestrion.invoke('probe-tokens-done', {}).catch(() => {});
})"""


def run_program(argv, env, line_re, count=1, timeout=180):
    """Starts argv and collects the first `count` stderr lines matching line_re with their times,
    giving up at the timeout."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    found = []
    buffer = b""
    try:
        while len(found) < count:
            left = start + timeout - time.monotonic()
            if left <= 0 or not select.select([proc.stderr], [], [], left)[0]:
                break
            chunk = os.read(proc.stderr.fileno(), 65536)
            if not chunk:
                break
            buffer += chunk
            *lines, buffer = buffer.split(b"\n")
            for line in lines:
                m = re.match(line_re, line.decode("utf-8", "replace"))
                if m and len(found) < count:
                    found.append((time.monotonic() - start, m))
    finally:
        proc.kill()
        proc.wait()
    return found


def main():
    args = sys.argv[1:]
    quick = bool(args) and args[0] == "--quick"
    if quick:
        args = args[1:]
    build = os.path.abspath(args[0] if args else "build")
    runs = int(args[1]) if len(args) > 1 else (2 if quick else 5)
    probe = os.path.join(build, "vestrion-probe")
    minimal = os.path.join(build, "bench-minimal-webkit")
    missing = [p for p in (probe, minimal) if not os.access(p, os.X_OK)]
    if missing:
        print(f"window_bench: not built: {', '.join(missing)}", file=sys.stderr)
        sys.exit(77)
    work = tempfile.mkdtemp(prefix="vestrion-window-bench-")
    xvfb, display = start_xvfb()
    server = None
    try:
        folder = os.path.join(work, "server")
        os.makedirs(folder)
        for name, source in SERVED.items():
            shutil.copy(os.path.join(build, "test-models", source), os.path.join(folder, name))
        port_file = os.path.join(work, "port")
        server = subprocess.Popen([sys.executable, os.path.join(SOURCE, "scripts", "serve-models"), folder, "0",
                                   "--port-file", port_file, "--parent-pid", str(os.getpid())],
                                  stderr=subprocess.DEVNULL)
        while not os.path.exists(port_file):
            time.sleep(0.05)
        with open(port_file) as f:
            base_url = "http://127.0.0.1:%s/" % f.read().strip()
        data = os.path.join(work, "data")
        env = dict(os.environ, DISPLAY=display, XDG_DATA_HOME=data, XDG_CACHE_HOME=os.path.join(data, "cache"),
                   VESTRION_TEST_MODEL_BASE_URL=base_url, VESTRION_TEST_TOTAL_MEMORY=str(8 << 30))

        # A first start downloads the models, so that every measured start is a user's usual one.
        tokens = run_program([probe], dict(env, VESTRION_PROBE_SCRIPT=TOKENS + "(%d);" % runs),
                             r"probe: request probe-token (.*)", count=runs, timeout=600)

        starts = {"vestrion (interactive)": [], "minimal WebKitGTK (loaded)": []}
        for _ in range(runs):  # interleaved, so drift hits both alike
            found = run_program([probe], dict(env, VESTRION_PROBE_SCRIPT=INTERACTIVE),
                                r"probe: request probe-interactive")
            starts["vestrion (interactive)"].append(found[0][0] * 1000 if found else float("nan"))
            found = run_program([minimal], env, r"probe: page-loaded")
            starts["minimal WebKitGTK (loaded)"].append(found[0][0] * 1000 if found else float("nan"))
    finally:
        if server:
            server.kill()
            server.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)

    print(f"{'start -> page':30} {'ms (median of %d)' % runs:>20}")
    med = {name: statistics.median(v) for name, v in starts.items()}
    for name, ms in med.items():
        print(f"{name:30} {ms:20.1f}")
    ours, base = med['vestrion (interactive)'], med['minimal WebKitGTK (loaded)']
    print(f"{'ratio':30} {ours / base:20.2f}")
    print(f'RESULT name=window.start ours={ours:.4g}ms baseline={base:.4g}ms ratio={ours / base:.4g} target=- '
          f'what="real window start to interactive page beside a minimal WebKitGTK window, median of {runs}"')
    print()
    if not tokens:
        print("first token -> painted: no answer streamed (is generation built in?)", file=sys.stderr)
        sys.exit(1)
    samples = [json.loads(m.group(1))["args"] for _, m in tokens]
    failures = [s["error"] for s in samples if "error" in s]
    samples = [s for s in samples if "error" not in s]
    if not samples:
        print("first token -> painted: no answer streamed: %s" % failures[0], file=sys.stderr)
        sys.exit(1)
    page = statistics.median(s["pageMs"] for s in samples)
    bare = statistics.median(s["bareMs"] for s in samples)
    print(f"{'first token -> painted':30} {'ms (median of %d)' % len(samples):>20}")
    print(f"{'answer in the page':30} {page:20.1f}")
    print(f"{'bare element, same arrival':30} {bare:20.1f}")
    print(f"{'ratio':30} {page / bare:20.2f}")
    print(f'RESULT name=window.first_token ours={page:.4g}ms baseline={bare:.4g}ms ratio={page / bare:.4g} target=- '
          f'what="first token to first frame showing it, answer beside a bare element, median of {len(samples)}"')


if __name__ == "__main__":
    main()
