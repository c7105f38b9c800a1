#!/usr/bin/env python3
"""Real window benchmark, under Xvfb against scripts/serve-models serving the generated models:

  start -> interactive: from starting a program to its page being usable (the question box in the
    document, two frames drawn after it and one round trip to the process answered), the same end
    point on every side: ours beside a minimal WebKitGTK window loading a static page that has a
    question box, and beside the same minimal window loading our built files (from build/out);
  idle CPU: the share of one core that the window's content process (WebKitWebProcess) takes while
    the page sits idle, ready, shown and focused, and while it is shown but not focused; beside the
    minimal window with the static page, idle;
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

# Run as the page starts, before its own scripts: report once the question box is in the document
# and two frames have been drawn after it came. Watched from the start, so the end point does not
# depend on when the load event fires: counted from the load, the frames missed the first one with
# the box whenever the page drew it before the load (the fonts still coming, say), and the end
# point came a frame later, about 0.1 s under Xvfb, in some runs and not others.
INTERACTIVE = r"""(function () {
  const report = () => requestAnimationFrame(() => requestAnimationFrame(() =>
    window.vestrion.invoke('probe-interactive', { ms: performance.now() }).catch(() => {})));
  const seen = new MutationObserver(() => {
    if (!document.querySelector('#question')) return;
    seen.disconnect();
    report();
  });
  seen.observe(document, { childList: true, subtree: true });
})();"""

# Run in the page once it has loaded: once the model is ready and the page has settled, report, and
# report again whenever the window gains or loses the focus or is hidden or shown.
IDLE = r"""(function wait() {
  const ready = document.querySelector('[data-testid=model-badge].state-ready') && document.querySelector('#question');
  if (!ready) return setTimeout(wait, 100);
  const report = (why) => window.vestrion.invoke('probe-idle', { why, focus: document.hasFocus(), hidden: document.hidden }).catch(() => {});
  for (const e of ['focus', 'blur']) window.addEventListener(e, () => report(e));
  document.addEventListener('visibilitychange', () => report('visibility'));
  if (window.vestrionBenchBlur && document.activeElement) document.activeElement.blur();
  requestAnimationFrame(() => requestAnimationFrame(() => report('ready')));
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


class Running:
    """A program left running while its probe lines are read and its processes measured."""

    def __init__(self, argv, env):
        self.env = env
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.buffer = b""
        self.seen = []  # the last lines read, for a failure's message

    def wait_line(self, line_re, timeout):
        """The match of the next stderr line matching line_re (lines before it are dropped), or None."""
        end = time.monotonic() + timeout
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                self.seen = self.seen[-9:] + [line.decode("utf-8", "replace")]
                m = re.match(line_re, self.seen[-1])
                if m:
                    return m
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.proc.stderr], [], [], left)[0]:
                return None
            chunk = os.read(self.proc.stderr.fileno(), 65536)
            if not chunk:
                return None
            self.buffer += chunk

    def content_processes(self):
        """The WebKitWebProcess children of the program."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            if ppid == self.proc.pid and comm.startswith("WebKitWebProc"):
                found.append(int(entry))
        return found

    def window_id(self):
        out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(self.proc.pid)],
                             capture_output=True, text=True, timeout=20, env=self.env).stdout.split()
        return out[-1] if out else None

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def idle_share(pids, seconds):
    """The share of one core, in per cent, that pids take over the next `seconds`."""
    before, start = cpu_seconds(pids), time.monotonic()
    time.sleep(seconds)
    return 100 * (cpu_seconds(pids) - before) / (time.monotonic() - start)


def root_window(display_env):
    out = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, env=display_env).stdout
    return re.search(r"Window id: (0x[0-9a-f]+)", out).group(1)


def focus(program, env):
    """Gives the program's window the keyboard focus, the pointer over it."""
    window = program.window_id()
    if not window:
        raise RuntimeError("no window found")
    subprocess.run(["xdotool", "mousemove", "500", "400"], env=env, timeout=20)
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, timeout=20)


def unfocus(env):
    """Takes the focus from every window: to the root, the pointer outside ours (with the focus on the
    root, X gives the keys to the window under the pointer)."""
    subprocess.run(["xdotool", "mousemove", "1279", "1023"], env=env, timeout=20)
    subprocess.run(["xdotool", "windowfocus", "--sync", root_window(env)], env=env, timeout=20)


# Put before IDLE: once the page is ready, the question box gives up the focus the page gave it, so
# that what is measured is the page, not the engine's blinking text cursor. Not at load: the page
# focuses the box again when the box is made anew for the conversation it opens.
BLUR = "window.vestrionBenchBlur = true;"


def measure_idle(probe, minimal, env, settle, seconds):
    """Idle CPU of the content process, % of one core: ours with the window focused (the question
    box focused, as the page opens it, and not), ours without the focus; the minimal window with a
    static page, its text box focused and not."""
    figures = {}
    for key, before in (("caret", ""), ("page", BLUR)):
        ours = Running([probe], dict(env, VESTRION_PROBE_SCRIPT=before + IDLE))
        try:
            ready = ours.wait_line(r"probe: request probe-idle .*", 120)
            if not ready:
                raise RuntimeError("the page never became ready and idle; it said:\n" + "\n".join(ours.seen))
            pids = ours.content_processes()
            focus(ours, env)
            if '"focus":true' not in ready.group(0) and not ours.wait_line(r'probe: request probe-idle .*"focus":true', 10):
                raise RuntimeError("the page never had the focus")
            time.sleep(settle)
            figures[key] = idle_share(pids, seconds)
            if key == "page":
                unfocus(env)
                if not ours.wait_line(r'probe: request probe-idle .*"focus":false', 10):
                    raise RuntimeError("the page kept the focus")
                time.sleep(settle)
                figures["unfocused"] = idle_share(pids, seconds)
        finally:
            ours.stop()
    for key, script in (("minimal_caret", "document.querySelector('#question').focus();"), ("minimal", "")):
        base = Running([minimal], dict(env, VESTRION_PROBE_SCRIPT=script))
        try:
            if not base.wait_line(r"probe: page-loaded", 60):
                raise RuntimeError("the minimal window never loaded its page")
            pids = base.content_processes()
            focus(base, env)
            time.sleep(settle)
            figures[key] = idle_share(pids, seconds)
        finally:
            base.stop()
    return figures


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

        # Every side ends at the same point: the question box there, two frames drawn, one round trip.
        sides = {
            "vestrion": ([probe], {}),
            "minimal, our built files": ([minimal], {"VESTRION_BENCH_FILES": os.path.join(build, "out")}),
            "minimal, static page": ([minimal], {}),
        }
        starts = {name: [] for name in sides}
        for _ in range(runs):  # interleaved, so drift hits all alike
            for name, (argv, extra) in sides.items():
                found = run_program(argv, dict(env, VESTRION_PROBE_START_SCRIPT=INTERACTIVE, **extra),
                                    r"probe: request probe-interactive")
                starts[name].append(found[0][0] * 1000 if found else float("nan"))

        idle = measure_idle(probe, minimal, env, settle=2 if quick else 3, seconds=5 if quick else 10)
    finally:
        if server:
            server.kill()
            server.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)

    print(f"{'start -> interactive':30} {'ms (median of %d)' % runs:>20}")
    med = {name: statistics.median(v) for name, v in starts.items()}
    for name, ms in med.items():
        print(f"{name:30} {ms:20.1f}")
    ours, files, static = med["vestrion"], med["minimal, our built files"], med["minimal, static page"]
    print(f"{'ratio to static page':30} {ours / static:20.2f}")
    print(f"{'ratio to our built files':30} {ours / files:20.2f}")
    print(f'RESULT name=window.start ours={ours:.4g}ms baseline={static:.4g}ms ratio={ours / static:.4g} target=- '
          f'what="window start to interactive page (question box, two frames, one round trip), baseline a minimal '
          f'WebKitGTK window with a static page reaching the same point, median of {runs}"')
    print(f'RESULT name=window.start_files ours={ours:.4g}ms baseline={files:.4g}ms ratio={ours / files:.4g} target=<=1.1 '
          f'what="window start to interactive page, baseline a minimal WebKitGTK window loading the same built files '
          f'to the same point: the cost of our shell alone, median of {runs}"')
    print()
    print(f"{'idle CPU, content process':40} {'% of one core':>12}")
    for name, key in (("vestrion, focused", "page"), ("vestrion, focused, question box focused", "caret"),
                      ("vestrion, not focused", "unfocused"), ("minimal, static page, focused", "minimal"),
                      ("minimal, its text box focused", "minimal_caret")):
        print(f"{name:40} {idle[key]:12.2f}")
    print(f'RESULT name=window.idle_cpu ours={idle["page"]:.3g}% baseline=- ratio=- target=<=2 '
          f'what="content process CPU, page ready and idle in a shown, focused window, no text box focused, share '
          f'of one core; absolute target, beside it the minimal WebKitGTK window with a static page: {idle["minimal"]:.2g}%"')
    ratio = f'{idle["caret"] / idle["minimal_caret"]:.3g}' if idle["minimal_caret"] > 0 else "-"
    print(f'RESULT name=window.idle_cpu_caret ours={idle["caret"]:.3g}% baseline={idle["minimal_caret"]:.3g}% '
          f'ratio={ratio} target=- what="content process CPU, page idle as it opens (question box focused, its '
          f'cursor blinking), baseline the minimal WebKitGTK window with its text box focused"')
    print(f'RESULT name=window.idle_cpu_unfocused ours={idle["unfocused"]:.3g}% baseline=- ratio=- target=- '
          f'what="content process CPU, page ready and idle in a shown window without the focus, share of one core"')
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
