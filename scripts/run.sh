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
  scripts/serve-models "$demo/serve" 8765 --port-file "$demo/port" &
  server=$!
  # The program fetches the manifest and the voice as it starts: wait until the server listens.
  for _ in $(seq 100); do [[ -e $demo/port ]] && break; sleep 0.1; done
  build/vestrion
else
  exec build/vestrion
fi
