#!/usr/bin/env bash
# Builds the road benchmark (Release, no sanitizers, in build-bench/), starts its servers on
# 127.0.0.1, drives them and prints requests per second, latency and the road/bare ratio,
# with 10,000 idle keep-alive connections held open during the last run. Stops by itself.
#   BUILD_DIR   build directory (default <repo>/build-bench)
#   SECONDS_PER_RUN, CONNS, THREADS, IDLE   load settings (defaults 5, 64, 2, 10000)
#   CMAKE_BUILD_PARALLEL_LEVEL   parallel build jobs (default 3)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
IDLE=${IDLE:-10000}

# Each process holds one end of the idle connections, plus the load connections.
need=$((IDLE + CONNS + 512))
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
cmake --build "$BUILD_DIR" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target bench_road >/dev/null
BIN=$BUILD_DIR/bench/road/bench_road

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

# The servers end by themselves after 300 s even if this script is killed.
"$BIN" serve --seconds 300 >"$log" 2>&1 &
server=$!
for _ in $(seq 1 100); do
  grep -q '^ports ' "$log" && break
  kill -0 "$server" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
read -r _ road plain bare < <(grep '^ports ' "$log" | sed 's/[a-z]*=//g')
[[ -n ${bare:-} ]] || { echo "run.sh: servers did not start" >&2; cat "$log" >&2; exit 1; }

"$BIN" micro --iterations 100000
echo
timeout 240 "$BIN" load --road "$road" --plain "$plain" --bare "$bare" \
  --seconds "$SECONDS_PER_RUN" --conns "$CONNS" --threads "$THREADS" --idle "$IDLE"
