#!/usr/bin/env bash
# Builds the service and the burst driver (Release, no sanitizers, in build-bench/), starts the
# service with the stand-ins on a private MariaDB (a running scripts/devdb instance of
# VANTOR_DEVDB_HOST is used, otherwise one is started in the work directory and stopped again)
# and makes three bursts, each on a fresh service: CONNS gateway WebSocket subscribers cut at
# once, then CONNS failing uploads at once (each failure is logged with its call stack), then
# CONNS idle connections opened past the service's limit of open files, lowered to NOFILE for
# that run. For each it prints "/api/version" p50/p99 from the burst on (SECONDS long) and the
# service's resident memory before, at its peak and after, with the load average.
#   BUILD_DIR   build directory (default <repo>/build-bench)
#   VANTOR_BIN  the service binary measured (default this build's)
#   MODES       the bursts to make, of "ws fail idle" (default all three)
#   CONNS, SECONDS_PER_RUN, NOFILE   load settings (defaults 3000, 5, 512)
#   CMAKE_BUILD_PARALLEL_LEVEL   parallel build jobs (default 3)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
CONNS=${CONNS:-3000}
bench_fd_limit $((CONNS + 512))
bench_build vantor vantor_standins bench_burst
bench_devdb
for mode in ${MODES:-ws fail idle}; do
  BENCH_NOFILE=
  [[ $mode != idle ]] || BENCH_NOFILE=${NOFILE:-512}
  bench_service '0 0x00112233445566778899aabbccddeeff'
  echo "load average before: $(uptime | sed 's/.*load average: //')"
  timeout 300 "$BUILD_DIR/bench/burst/bench_burst" "$mode" --port "$SERVICE_PORT" \
    --pid "$SERVICE_PID" --conns "$CONNS" --seconds "${SECONDS_PER_RUN:-5}"
  echo "load average after: $(uptime | sed 's/.*load average: //')"
  bench_stop "$SERVICE_PID"
done
