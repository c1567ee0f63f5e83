#!/usr/bin/env bash
# Builds and runs the tabula benchmark against the private MariaDB (started when needed) and
# prints statements per second through tabula and through the raw C API, with their ratio.
#   BUILD_DIR   build directory (default <repo>/build); extra arguments go to the benchmark.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
"$ROOT/scripts/devdb" status >/dev/null 2>&1 || "$ROOT/scripts/devdb" start
eval "$("$ROOT/scripts/devdb" env)"
if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DVANTOR_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD_DIR" bench_tabula >/dev/null
exec "$(find "$BUILD_DIR" -name bench_tabula -type f -perm -u+x | head -n1)" "$@"
