#!/usr/bin/env bash
# Builds the service and the node API driver (Release, no sanitizers, in build-bench/), starts
# the service with the stand-ins on a private MariaDB (a running scripts/devdb instance of
# VANTOR_DEVDB_HOST is used, its database `vantor` gets the service's tables and the
# benchmark's rows; otherwise one is started in the work directory and stopped again), then
# drives the node list over CONNS connections beside "/api/version" in the same run, and
# WRITERS clients that each update a node of their own once a second. Prints requests per
# second, p50 and p99 of each; fails when any request failed.
#   BUILD_DIR   build directory (default <repo>/build-bench)
#   SECONDS_PER_RUN, CONNS, WRITERS, NETWORKS   load settings (defaults 10, 128, 64, 16)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
bench_build vantor vantor_standins bench_node_load
bench_fd_limit 1024
bench_devdb
bench_service '0 0x00112233445566778899aabbccddeeff'
timeout 300 "$BUILD_DIR/bench/node/bench_node_load" --port "$SERVICE_PORT" \
  --conns "${CONNS:-128}" --seconds "${SECONDS_PER_RUN:-10}" --writers "${WRITERS:-64}" \
  --networks "${NETWORKS:-16}"
