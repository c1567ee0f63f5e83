#!/usr/bin/env bash
# Builds the relay benchmark (Release, in build-bench/) and prints the time to hand one event
# to 1,000 subscribers and events per second for one publisher, without and with one stalled
# subscriber. Extra arguments go to the benchmark (e.g. --benchmark_repetitions=5).
#   BUILD_DIR   build directory (default <repo>/build-bench)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_BENCH=ON \
    -DVANTOR_SANITIZE=OFF >/dev/null
fi
ninja -C "$BUILD_DIR" -j3 bench_relay >/dev/null
exec "$BUILD_DIR/bench/relay/bench_relay" "$@"
