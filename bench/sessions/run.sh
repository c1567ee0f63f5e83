#!/usr/bin/env bash
# Builds the service and the burst driver (Release, no sanitizers, in build-bench/), starts the
# service with the stand-ins on a private MariaDB (a running scripts/devdb instance of
# VANTOR_DEVDB_HOST is used, otherwise one is started in the work directory and stopped again)
# with its limit of open files lowered to NOFILE, and asks for CONNS gateway WebSocket sessions
# that never read (bench/burst's "sessions"): how many it admits, refuses and cuts, the memory
# each admitted one costs, and "/api/version" on a kept-alive and on new connections from the
# first session on, over SECONDS_PER_RUN. With BASE_BIN (an earlier commit's Release build)
# that service is measured as well, the two alternating for ROUNDS rounds, each on a fresh
# service; the load average is printed with each run.
#   BUILD_DIR   build directory (default <repo>/build-bench)
#   VANTOR_BIN  the service binary measured (default this build's)
#   BASE_BIN    a second service binary measured beside it (default none)
#   ROUNDS, CONNS, NOFILE, SECONDS_PER_RUN   load settings (defaults 2, 4000, 4096, 10)
#   CMAKE_BUILD_PARALLEL_LEVEL   parallel build jobs (default 3)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
CONNS=${CONNS:-4000}
bench_fd_limit $((CONNS + 512))
bench_build vantor vantor_standins bench_burst
bench_devdb
bins=("${VANTOR_BIN:-$BUILD_DIR/src/vantor/vantor}")
[[ -z ${BASE_BIN:-} ]] || bins+=("$BASE_BIN")
BENCH_NOFILE=${NOFILE:-4096}
for round in $(seq 1 "${ROUNDS:-2}"); do
  for bin in "${bins[@]}"; do
    VANTOR_BIN=$bin bench_service '0 0x00112233445566778899aabbccddeeff'
    echo "round $round, limit of open files $BENCH_NOFILE; load average: $(uptime | sed 's/.*load average: //')"
    # A service that shuts the probes out fails the driver: its figures are the point.
    timeout 300 "$BUILD_DIR/bench/burst/bench_burst" sessions --port "$SERVICE_PORT" \
      --pid "$SERVICE_PID" --conns "$CONNS" --seconds "${SECONDS_PER_RUN:-10}" ||
      echo "  (some probes failed)"
    bench_stop "$SERVICE_PID"
  done
done
