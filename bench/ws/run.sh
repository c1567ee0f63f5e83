#!/usr/bin/env bash
# Builds the WebSocket benchmark (Release, no sanitizers, in build-bench/), starts the server
# with the WebSocket endpoints on 127.0.0.1 and drives it as gateways would:
#   (a) 1,000 subscribers of one channel and one publisher, then the same with one subscriber
#       that stops reading: events/s, delivered frames/s, p99 publish-to-receive latency;
#   (b) the server's RSS per idle subscribed connection over 10,000 of them.
# Stops by itself.
#   BUILD_DIR   build directory (default <repo>/build-bench)
#   SUBS, EVENTS, WINDOW, PAD, IDLE   load settings (defaults 1000, 4000, 32, 2048, 10000)
#   CLIENT_THREADS   the client's subscriber threads (default 4)
#   CMAKE_BUILD_PARALLEL_LEVEL   parallel build jobs (default 3)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
SUBS=${SUBS:-1000}
EVENTS=${EVENTS:-4000}
WINDOW=${WINDOW:-32}
PAD=${PAD:-2048}
CLIENT_THREADS=${CLIENT_THREADS:-4}
IDLE=${IDLE:-10000}

# Each process holds one end of every connection.
need=$((IDLE + SUBS + 512))
hard=$(ulimit -Hn)
if [[ $hard != unlimited && $hard -lt $need ]]; then
  echo "run.sh: the descriptor limit ($hard) is below the $need needed; lower IDLE" >&2
  exit 1
fi
ulimit -n "$hard" 2>/dev/null || ulimit -n "$need"

if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_BENCH=ON \
    -DVANTOR_SANITIZE=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target bench_ws >/dev/null
BIN=$BUILD_DIR/bench/ws/bench_ws

log=$(mktemp)
server=
cleanup() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -f "$log"
}
trap cleanup EXIT

start() {
  "$BIN" serve --seconds 300 >"$log" 2>&1 &
  server=$!
  for _ in $(seq 1 100); do
    grep -q '^port=' "$log" && break
    kill -0 "$server" 2>/dev/null || { cat "$log" >&2; exit 1; }
    sleep 0.1
  done
  read -r port pid < <(grep '^port=' "$log" | sed 's/[a-z]*=//g')
}
stop() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
}

start
timeout 240 "$BIN" fanout --port "$port" --pid "$pid" --subs "$SUBS" --events "$EVENTS" \
  --window "$WINDOW" --pad "$PAD" --client-threads "$CLIENT_THREADS"
stop
start
timeout 240 "$BIN" idle --port "$port" --pid "$pid" --conns "$IDLE"
