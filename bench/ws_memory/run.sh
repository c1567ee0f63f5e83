#!/usr/bin/env bash
# Builds the service and the drivers (Release, no sanitizers, in build-bench/), starts the
# service with the stand-ins on a private MariaDB (a running scripts/devdb instance of
# VANTOR_DEVDB_HOST is used, otherwise one is started in the work directory and stopped again)
# and measures its resident memory, each on a fresh service:
#   - for each count of READERS, that many gateway subscribers that never read while one
#     gateway publishes EVENTS events of SIZE bytes of '<' to them and to one subscriber that
#     reads: peak, and SETTLE seconds after every peer left;
#   - CONNS gateway subscribers cut at once (bench/burst's driver): before, peak and
#     CUT_SECONDS after (by default past the relay's keep-alive sweep, 60 s, which drops them).
# Prints the load average with each run.
#   BUILD_DIR   build directory (default <repo>/build-bench)
#   VANTOR_BIN  the service binary measured (default this build's)
#   READERS, EVENTS, SIZE, SETTLE, CONNS, CUT_SECONDS   load settings (defaults "1 6", 1100,
#               255000, 3, 5000, 65)
#   CMAKE_BUILD_PARALLEL_LEVEL   parallel build jobs (default 3)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
READERS=${READERS:-1 6}
CONNS=${CONNS:-5000}
bench_fd_limit $((CONNS + 512))
bench_build vantor vantor_standins bench_ws_memory bench_burst
bench_devdb
echo "service: ${VANTOR_BIN:-$BUILD_DIR/src/vantor/vantor}"
for readers in $READERS; do
  bench_service '0 0x00112233445566778899aabbccddeeff'
  echo "load average: $(uptime | sed 's/.*load average: //')"
  timeout 300 "$BUILD_DIR/bench/ws_memory/bench_ws_memory" --port "$SERVICE_PORT" \
    --pid "$SERVICE_PID" --readers "$readers" --events "${EVENTS:-1100}" \
    --size "${SIZE:-255000}" --settle "${SETTLE:-3}"
  bench_stop "$SERVICE_PID"
done
bench_service '0 0x00112233445566778899aabbccddeeff'
echo "load average: $(uptime | sed 's/.*load average: //')"
timeout 300 "$BUILD_DIR/bench/burst/bench_burst" ws --port "$SERVICE_PORT" --pid "$SERVICE_PID" \
  --conns "$CONNS" --seconds "${CUT_SECONDS:-65}"
echo "load average after: $(uptime | sed 's/.*load average: //')"
