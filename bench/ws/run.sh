#!/usr/bin/env bash
# Builds the WebSocket benchmark (Release, no sanitizers, in build-bench/), starts the server
# with the WebSocket endpoints on 127.0.0.1 and drives it as gateways would, the client pinned
# to other cores than the server:
#   (l) one event at a time to 1,000 subscribers of one channel: p50/p99/max from the publish
#       to the last subscriber's receipt;
#   (a) 1,000 subscribers of one channel and one publisher, then the same with one subscriber
#       that stops reading: events/s, delivered frames/s, p99 publish-to-receive latency;
#   (b) the server's RSS per idle subscribed connection over 10,000 of them.
# Stops by itself.
#   BUILD_DIR   build directory (default <repo>/build-bench)
#   SUBS, EVENTS, WINDOW, PAD, IDLE   load settings (defaults 1000, 4000, 32, 2048, 10000)
#   LAT_EVENTS, LAT_GAP, LAT_PAD   (l): events, ms between them, padding (300, 5, 256)
#   SERVER_BIN   the bench_ws whose server is measured (default this build's): a bench_ws built
#                from another commit measures that commit's server with this client
#   PARTS   the runs to make, of "latency fanout idle" (default all three)
#   SERVER_CPUS, CLIENT_CPUS   taskset lists (default the lower and the upper half of the CPUs)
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
LAT_EVENTS=${LAT_EVENTS:-300}
LAT_GAP=${LAT_GAP:-5}
LAT_PAD=${LAT_PAD:-256}
cpus=$(nproc)
half=$((cpus / 2 > 0 ? cpus / 2 : 1))
SERVER_CPUS=${SERVER_CPUS:-0-$((half - 1))}
CLIENT_CPUS=${CLIENT_CPUS:-$((cpus > 1 ? half : 0))-$((cpus - 1))}

# Each process holds one end of every connection.
bench_fd_limit $((IDLE + SUBS + 512))
bench_build bench_ws
BIN=$BUILD_DIR/bench/ws/bench_ws
SERVER_BIN=${SERVER_BIN:-$BIN}
PARTS=${PARTS:-latency fanout idle}
log=$BENCH_WORK/serve.log

start() {
  taskset -c "$SERVER_CPUS" "$SERVER_BIN" serve --seconds 300 >"$log" 2>&1 &
  server=$!
  BENCH_PIDS+=("$server")
  bench_wait_line "$log" '^port=' "$server"
  read -r port pid < <(grep '^port=' "$log" | sed 's/[a-z]*=//g')
}

client() { taskset -c "$CLIENT_CPUS" timeout 240 "$BIN" "$@"; }

echo "server on CPUs $SERVER_CPUS, client on CPUs $CLIENT_CPUS; load average:$(uptime | sed 's/.*average://')"
has() { [[ " $PARTS " == *" $1 "* ]]; }

if has latency || has fanout; then
  start
  if has latency; then
    client latency --port "$port" --subs "$SUBS" --events "$LAT_EVENTS" --gap "$LAT_GAP" \
      --pad "$LAT_PAD" --client-threads "$CLIENT_THREADS"
  fi
  if has fanout; then
    client fanout --port "$port" --pid "$pid" --subs "$SUBS" --events "$EVENTS" \
      --window "$WINDOW" --pad "$PAD" --client-threads "$CLIENT_THREADS"
  fi
  bench_stop "$server"
fi
if has idle; then
  start
  client idle --port "$port" --pid "$pid" --conns "$IDLE"
fi
