#!/usr/bin/env bash
# Builds the relay benchmark (Release, in build-bench/) and prints the time to hand one event
# to 1,000 subscribers and events per second for one publisher, without and with one stalled
# subscriber. Extra arguments go to the benchmark (e.g. --benchmark_repetitions=5).
#   BUILD_DIR   build directory (default <repo>/build-bench)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
bench_build bench_relay
"$BUILD_DIR/bench/relay/bench_relay" "$@"
