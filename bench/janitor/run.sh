#!/usr/bin/env bash
# Builds (Release, no sanitizers, in build-bench/) and runs the telemetry janitor benchmark on
# the private MariaDB (a running scripts/devdb instance of VANTOR_DEVDB_HOST, otherwise one
# started in the work directory and stopped again): a merge pass over 100,000 node_stats rows
# of 1,000 nodes, alone and among 400,000 rows of other properties, and a duplicate sweep over
# a table of 1,000 nodes' counters. Prints the time of each pass and rows/s (rows of the
# pass's property per second).
#   BUILD_DIR  build directory (default <repo>/build-bench); extra arguments go to the
#              benchmark (e.g. --benchmark_filter=Sweep)
#   BENCH_BIN  the bench_janitor to run (default this build's): one built from another commit
#              measures that commit's passes
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
if [[ -z ${BENCH_BIN:-} ]]; then
  bench_build bench_janitor
  BENCH_BIN=$BUILD_DIR/bench/janitor/bench_janitor
fi
bench_devdb
"$BENCH_BIN" "$@"
