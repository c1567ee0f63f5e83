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
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
SUBS=${SUBS:-1000}
EVENTS=${EVENTS:-4000}
WINDOW=${WINDOW:-32}
PAD=${PAD:-2048}
CLIENT_THREADS=${CLIENT_THREADS:-4}
IDLE=${IDLE:-10000}

# Each process holds one end of every connection.
bench_fd_limit $((IDLE + SUBS + 512))
bench_build bench_ws
BIN=$BUILD_DIR/bench/ws/bench_ws
log=$BENCH_WORK/serve.log

start() {
  "$BIN" serve --seconds 300 >"$log" 2>&1 &
  server=$!
  BENCH_PIDS+=("$server")
  bench_wait_line "$log" '^port=' "$server"
  read -r port pid < <(grep '^port=' "$log" | sed 's/[a-z]*=//g')
}

start
timeout 240 "$BIN" fanout --port "$port" --pid "$pid" --subs "$SUBS" --events "$EVENTS" \
  --window "$WINDOW" --pad "$PAD" --client-threads "$CLIENT_THREADS"
bench_stop "$server"
start
timeout 240 "$BIN" idle --port "$port" --pid "$pid" --conns "$IDLE"
