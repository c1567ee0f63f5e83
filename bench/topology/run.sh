#!/usr/bin/env bash
# Builds the service and the topology driver (Release, no sanitizers, in build-bench/), starts
# the service with the stand-ins on a private MariaDB (a running scripts/devdb instance of
# VANTOR_DEVDB_HOST is used, its database `vantor` gets the service's tables and the
# benchmark's rows; otherwise one is started in the work directory and stopped again), fills
# NETS full networks of the stand-ins' local administrator and drives "/api/topology" over
# CONNS connections beside "/api/version", once with the topology cache warm and once with
# every answer computed (see load_bench.cpp). Prints requests per second, p50 and p99.
#   BUILD_DIR   build directory (default <repo>/build-bench)
#   SECONDS_PER_RUN, CONNS, VERSION_CONNS, NETS   load settings (defaults 10, 128, 8, 20000)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
CONNS=${CONNS:-128}
VERSION_CONNS=${VERSION_CONNS:-8}
bench_fd_limit $((CONNS + VERSION_CONNS + 512))
bench_build vantor vantor_standins bench_topology_load
bench_devdb
bench_service '0 0x00112233445566778899aabbccddeeff'
token=$(curl -sf "http://127.0.0.1:$SERVICE_PORT/api/login?t=local-admin" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])')
# The local administrator's account (the stand-ins' kLocalUid without its role bit).
timeout 600 "$BUILD_DIR/bench/topology/bench_topology_load" --port "$SERVICE_PORT" \
  --token "$token" --owner 13800000000 --conns "$CONNS" --version-conns "$VERSION_CONNS" \
  --seconds "${SECONDS_PER_RUN:-10}" --nets "${NETS:-20000}"
