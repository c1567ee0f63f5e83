#!/usr/bin/env bash
# Builds the upload benchmark (Release, no sanitizers, in build-bench/), starts the upload
# server on 127.0.0.1 with its directories in a temporary directory, sends one 64 MiB file in
# 1 MiB chunks over 4 connections and prints MB/s and the server's peak RSS growth; the same
# bodies sent to a handler that only reads them give the HTTP layer's share.
#   BUILD_DIR  build directory (default <repo>/build-bench)
#   MIB, CHUNK_MIB, CONNS  load settings (defaults 64, 1, 4)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_BENCH=ON \
    -DVANTOR_SANITIZE=OFF >/dev/null
fi
ninja -C "$BUILD_DIR" -j3 bench_upload >/dev/null
BIN=$BUILD_DIR/bench/upload/bench_upload

work=$(mktemp -d)
log=$work/serve.log
server=
cleanup() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$BIN" serve --dir "$work" --seconds 300 >"$log" 2>&1 &
server=$!
for _ in $(seq 1 100); do
  grep -q '^port ' "$log" && break
  kill -0 "$server" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 's/^port //p' "$log")
[[ -n $port ]] || { echo "run.sh: server did not start" >&2; exit 1; }
for path in /sink /api/upload; do
  timeout 240 "$BIN" drive --port "$port" --mib "${MIB:-64}" --chunk-mib "${CHUNK_MIB:-1}" \
    --conns "${CONNS:-4}" --path "$path"
done
