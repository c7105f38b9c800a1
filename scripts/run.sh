#!/usr/bin/env bash
# Builds the program and starts it. With --demo, also generates tiny test models and serves them
# on the loopback model server address the program was built with, so the whole flow (download,
# verify, load) can be tried without a real model server.
set -euo pipefail
cd "$(dirname "$0")/.."
cache=$(scripts/setup.sh | tail -n 1)
cmake -S . -B build -G Ninja -DVESTRION_DEPS_FILE="$cache/deps.cmake" >/dev/null
cmake --build build -j "$(nproc)" --target vestrion make-test-models

if [[ ${1:-} == --demo ]]; then
  demo=$(mktemp -d)
  trap 'kill $server 2>/dev/null; rm -rf "$demo"' EXIT
  build/make-test-models "$demo/gen" >/dev/null
  mkdir -p "$demo/serve"
  cp "$demo/gen/chat.gguf" "$demo/serve/model-s.gguf"
  cp "$demo/gen/chat-b.gguf" "$demo/serve/model-m.gguf"
  cp "$demo/gen/embed.gguf" "$demo/serve/embed.gguf"
  cp "$demo/gen/voice.onnx" "$demo/serve/tts.onnx"
  cp "$demo/gen/voice.onnx.json" "$demo/serve/tts.onnx.json"
  scripts/serve-models "$demo/serve" --port-file "$demo/port" &
  server=$!
  # The program fetches the manifest as soon as it starts: wait until the server takes connections
  # (it writes the port file then), or stop if it could not start (the port may be taken).
  for _ in $(seq 1 200); do
    [[ -s $demo/port ]] && break
    kill -0 "$server" 2>/dev/null || { echo "run.sh: the demo model server did not start" >&2; exit 1; }
    sleep 0.05
  done
  [[ -s $demo/port ]] || { echo "run.sh: the demo model server did not answer within 10 s" >&2; exit 1; }
  build/vestrion
else
  exec build/vestrion
fi
