#!/usr/bin/env bash
# Builds (Release) and runs the telemetry decoding micro-benchmark: the per-report cost of
# AP and MCU decoding with their records, and of the raw frame text.
#   BUILD_DIR   build directory (default <repo>/build-bench); extra arguments go to the benchmark.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DVANTOR_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" -j3 bench_telemetry >/dev/null
exec "$(find "$BUILD_DIR" -name bench_telemetry -type f -perm -u+x | head -n1)" "$@"
