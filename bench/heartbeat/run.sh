#!/usr/bin/env bash
# Builds the service and the heartbeat driver (Release, no sanitizers, in build-bench/),
# starts a private MariaDB when none of VANTOR_DEVDB_HOST runs, and measures heartbeat
# ingestion twice: with the central service's version look-up answering at once and after
# 5 ms. Prints node items per second (first request until the last batch is committed) and
# the request p50/p99 of each run.
#   BUILD_DIR   build directory (default <repo>/build-bench)
#   NETWORKS, REQUESTS, CONNS   load settings (defaults 64, 3000, 64); REQUESTS_SLOW (300)
#   for the 5 ms run
#   VANTOR_BIN   the service binary measured (default this build's): a binary built from
#                another commit gives that commit's figures under the same driver
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
if [[ -n ${VANTOR_BIN:-} ]]; then
  bench_build bench_heartbeat
else
  bench_build vantor bench_heartbeat
fi
bench_devdb

BIN=$BUILD_DIR/bench/heartbeat/bench_heartbeat
common=(--vantor "${VANTOR_BIN:-$BUILD_DIR/src/vantor/vantor}" --networks "${NETWORKS:-64}"
  --conns "${CONNS:-64}")
timeout 600 "$BIN" "${common[@]}" --requests "${REQUESTS:-3000}" --delay-ms 0
timeout 600 "$BIN" "${common[@]}" --requests "${REQUESTS_SLOW:-300}" --delay-ms 5
