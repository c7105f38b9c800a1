#!/usr/bin/env bash
# Builds the program and starts it. With --demo, also generates tiny test models and serves them
# on the loopback model server address the program was built with, so the whole flow (download,
# verify, load) can be tried without a real model server. The demo keeps its data in a folder of
# its own, removed when it ends: the random-weight models never reach your real data folder.
set -euo pipefail
cd "$(dirname "$0")/.."
cache=$(scripts/setup.sh | tail -n 1)
cmake -S . -B build -G Ninja -DVESTRION_DEPS_FILE="$cache/deps.cmake" >/dev/null
cmake --build build -j "$(nproc)" --target vestrion make-test-models

if [[ ${1:-} != --demo ]]; then
  exec build/vestrion
fi

die() { echo "run: error: $*" >&2; exit 1; }

# The demo can only stand in for a model server on loopback.
base_url=$(sed -n 's/^VESTRION_MODEL_BASE_URL:[A-Z]*=//p' build/CMakeCache.txt)
[[ $base_url =~ ^http://127\.0\.0\.1:([0-9]+)/$ ]] ||
  die "this build's model server is $base_url; the demo serves only http://127.0.0.1:PORT/"
port=${BASH_REMATCH[1]}

server=""
demo=$(mktemp -d "${TMPDIR:-/tmp}/vestrion-demo.XXXXXX")
cleanup() {
  if [[ -n $server ]]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

build/make-test-models "$demo/gen" >/dev/null
mkdir -p "$demo/serve" "$demo/data" "$demo/cache"
cp "$demo/gen/chat.gguf" "$demo/serve/model-s.gguf"
cp "$demo/gen/chat-b.gguf" "$demo/serve/model-m.gguf"
cp "$demo/gen/embed.gguf" "$demo/serve/embed.gguf"
cp "$demo/gen/voice.onnx" "$demo/serve/tts.onnx"
cp "$demo/gen/voice.onnx.json" "$demo/serve/tts.onnx.json"

# The port file appears once the server takes connections; the program starts only then.
scripts/serve-models "$demo/serve" "$port" --port-file "$demo/port" --parent-pid $$ &
server=$!
for _ in $(seq 300); do
  [[ -f $demo/port ]] && break
  kill -0 "$server" 2>/dev/null || die "the demo model server did not start (is port $port taken?)"
  sleep 0.1
done
[[ -f $demo/port ]] || die "the demo model server did not answer within 30 seconds"

XDG_DATA_HOME="$demo/data" XDG_CACHE_HOME="$demo/cache" build/vestrion
