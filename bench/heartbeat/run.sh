#!/usr/bin/env bash
# Builds the service and the heartbeat driver (Release, no sanitizers, in build-bench/),
# starts a private MariaDB when none of VANTOR_DEVDB_HOST runs, and measures heartbeat
# ingestion twice: with the central service's version look-up answering at once and after
# 5 ms. Prints node items per second (first request until the last batch is committed) and
# the request p50/p99 of each run.
#   BUILD_DIR   build directory (default <repo>/build-bench)
#   NETWORKS, REQUESTS, CONNS   load settings (defaults 64, 3000, 64); REQUESTS_SLOW (300)
#   for the 5 ms run
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_BENCH=ON \
    -DVANTOR_SANITIZE=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target vantor bench_heartbeat \
  >/dev/null

work=$(mktemp -d)
db_started=false
cleanup() {
  if [[ $db_started == true ]]; then bash "$ROOT/scripts/devdb" stop >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
DEVDB=$ROOT/scripts/devdb
if ! bash "$DEVDB" status >/dev/null 2>&1; then
  export VANTOR_DEVDB_DIR=$work/db
  db_started=true
  bash "$DEVDB" start >/dev/null
fi
eval "$(bash "$DEVDB" env)"

BIN=$BUILD_DIR/bench/heartbeat/bench_heartbeat
common=(--vantor "$BUILD_DIR/src/vantor/vantor" --networks "${NETWORKS:-64}"
  --conns "${CONNS:-64}")
timeout 600 "$BIN" "${common[@]}" --requests "${REQUESTS:-3000}" --delay-ms 0
timeout 600 "$BIN" "${common[@]}" --requests "${REQUESTS_SLOW:-300}" --delay-ms 5
