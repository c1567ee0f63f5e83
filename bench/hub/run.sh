#!/usr/bin/env bash
# Builds the service and the node-list driver (Release, no sanitizers, in build-bench/), starts
# the service with the stand-ins on a private MariaDB (a running scripts/devdb instance of
# VANTOR_DEVDB_HOST is used, its database `vantor` gets the service's tables and the
# benchmark's rows; otherwise one is started in the work directory and stopped again), fills
# NODES nodes and drives "/api/hub/node" with pages of 100 over CONNS connections. Every
# request's token is confirmed by the central service's stand-in, which answers from memory.
# Prints requests per second, p50 and p99.
#   BUILD_DIR   build directory (default <repo>/build-bench)
#   SECONDS_PER_RUN, CONNS, NODES   load settings (defaults 10, 32, 10000)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
bench_build vantor vantor_standins bench_hub_load
bench_devdb
bench_service '0 0x00112233445566778899aabbccddeeff'
# The stand-ins' local administrator (role bit 40).
timeout 300 "$BUILD_DIR/bench/hub/bench_hub_load" --port "$SERVICE_PORT" --token local-admin \
  --conns "${CONNS:-32}" --seconds "${SECONDS_PER_RUN:-10}" --nodes "${NODES:-10000}"
