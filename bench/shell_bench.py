#!/usr/bin/env python3
"""Window shell benchmark: launch -> page loaded, and 1000 command round trips timed in the page,
for the program's window beside a minimal WebKitGTK window measured in the same run.

usage: bench/shell_bench.py [--quick] BUILD_DIR [RUNS]

RUNS defaults to 5, 1 with --quick. Ends with RESULT lines (bench/README.md); exits 77 when the
programs it compares are not built.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROUND_TRIPS = 1000


def start_xvfb():
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    display = ":" + os.read(r, 32).decode().strip()
    os.close(r)
    # the number arrives before the server reliably takes connections
    for _ in range(200):
        if subprocess.run(["xdpyinfo", "-display", display], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            break
        time.sleep(0.05)
    return xvfb, display


def measure(program, display):
    """Seconds from start to page loaded, and milliseconds for the round trips."""
    with tempfile.TemporaryDirectory() as data:
        env = dict(os.environ, DISPLAY=display, XDG_DATA_HOME=data, VESTRION_PROBE_ROUNDTRIPS=str(ROUND_TRIPS))
        start = time.monotonic()
        proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        loaded = trips = None
        try:
            for line in proc.stderr:
                if line.startswith("probe: page-loaded") and loaded is None:
                    loaded = time.monotonic() - start
                m = re.match(r"probe: request probe-roundtrips (.*)", line)
                if m:
                    trips = json.loads(m.group(1))["args"]["ms"]
                    break
        finally:
            proc.kill()
            proc.wait()
        return loaded, trips


def main():
    args = sys.argv[1:]
    quick = bool(args) and args[0] == "--quick"
    if quick:
        args = args[1:]
    build = args[0] if args else "build"
    runs = int(args[1]) if len(args) > 1 else (1 if quick else 5)
    programs = {"vestrion": os.path.join(build, "vestrion-probe"),
                "minimal WebKitGTK": os.path.join(build, "bench-minimal-webkit")}
    missing = [p for p in programs.values() if not os.access(p, os.X_OK)]
    if missing:
        print(f"shell_bench: not built: {', '.join(missing)}", file=sys.stderr)
        sys.exit(77)
    xvfb, display = start_xvfb()
    results = {name: ([], []) for name in programs}
    try:
        for _ in range(runs):
            for name, program in programs.items():  # interleaved, so drift hits both alike
                loaded, trips = measure(program, display)
                results[name][0].append(loaded * 1000)
                results[name][1].append(trips)
    finally:
        xvfb.terminate()
        xvfb.wait()
    print(f"{'':20} {'launch->loaded ms (median)':>28} {f'{ROUND_TRIPS} round trips ms (median)':>32}")
    med = {n: (statistics.median(l), statistics.median(t)) for n, (l, t) in results.items()}
    for name, (l, t) in med.items():
        print(f"{name:20} {l:28.1f} {t:32.1f}")
    v, b = med["vestrion"], med["minimal WebKitGTK"]
    print(f"{'ratio':20} {v[0] / b[0]:28.2f} {v[1] / b[1]:32.2f}")
    print(f'RESULT name=shell.launch ours={v[0]:.4g}ms baseline={b[0]:.4g}ms ratio={v[0] / b[0]:.4g} target=- '
          f'what="window launch to page loaded beside a minimal WebKitGTK window, median of {runs}"')
    print(f'RESULT name=shell.round_trips ours={v[1]:.4g}ms baseline={b[1]:.4g}ms ratio={v[1] / b[1]:.4g} target=- '
          f'what="{ROUND_TRIPS} command round trips from the page beside a minimal WebKitGTK window"')


if __name__ == "__main__":
    main()
