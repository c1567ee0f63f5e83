#!/usr/bin/env bash
# Builds (Release, no sanitizers, in build-bench/) and runs the telemetry janitor benchmark on
# the private MariaDB (a running scripts/devdb instance of VANTOR_DEVDB_HOST, otherwise one
# started in the work directory and stopped again): a merge pass over 100,000 node_stats rows
# of 1,000 nodes, and a duplicate sweep over a table of 1,000 nodes' counters. Prints the
# time of each pass and rows/s (rows read by the pass per second).
#   BUILD_DIR  build directory (default <repo>/build-bench); extra arguments go to the
#              benchmark (e.g. --benchmark_filter=Sweep)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
bench_build bench_janitor
bench_devdb
"$BUILD_DIR/bench/janitor/bench_janitor" "$@"
