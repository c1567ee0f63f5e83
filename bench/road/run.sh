#!/usr/bin/env bash
# Builds the road benchmark (Release, no sanitizers, in build-bench/), starts its servers on
# 127.0.0.1, drives them and prints requests per second, latency and the road/bare ratio,
# with 10,000 idle keep-alive connections held open during the last run. Stops by itself.
#   BUILD_DIR   build directory (default <repo>/build-bench)
#   SECONDS_PER_RUN, CONNS, THREADS, IDLE   load settings (defaults 5, 64, 2, 10000)
#   CMAKE_BUILD_PARALLEL_LEVEL   parallel build jobs (default 3)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
IDLE=${IDLE:-10000}

# Each process holds one end of the idle connections, plus the load connections.
bench_fd_limit $((IDLE + CONNS + 512))
bench_build bench_road
BIN=$BUILD_DIR/bench/road/bench_road
log=$BENCH_WORK/serve.log

# The servers end by themselves after 300 s even if this script is killed.
"$BIN" serve --seconds 300 >"$log" 2>&1 &
BENCH_PIDS+=($!)
bench_wait_line "$log" '^ports ' "${BENCH_PIDS[-1]}"
read -r _ road plain bare < <(grep '^ports ' "$log" | sed 's/[a-z]*=//g')
[[ -n ${bare:-} ]] || { echo "run.sh: servers did not start" >&2; cat "$log" >&2; exit 1; }

"$BIN" micro --iterations 100000
echo
timeout 240 "$BIN" load --road "$road" --plain "$plain" --bare "$bare" \
  --seconds "$SECONDS_PER_RUN" --conns "$CONNS" --threads "$THREADS" --idle "$IDLE"
