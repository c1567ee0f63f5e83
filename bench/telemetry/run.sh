#!/usr/bin/env bash
# Builds (Release, no sanitizers, in build-bench/) and runs the telemetry benchmarks: first the
# in-request cost of AP and MCU decoding with their records and of the raw frame text, then
# the load on the service itself: the real binary on MariaDB, posted to from loopback over
# CONNS connections with AP-only reports and with reports that carry MCU data (eight radio
# users, one link frame); it prints stored reports per second (counted in table telemetry
# once the queue has drained), request p50/p99 and the committer's records per second.
#   BUILD_DIR  build directory (default <repo>/build-bench); extra arguments go to the
#              micro-benchmark
#   SECONDS_PER_RUN, CONNS, NODES  load settings (defaults 5, 32, 32)
#   SERVICE=0  skip the service runs; they need MariaDB: a running scripts/devdb instance of
#              VANTOR_DEVDB_HOST is used (its database `vantor` gets the service's tables),
#              otherwise one is started in the work directory and stopped again
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
targets=(bench_telemetry)
[[ ${SERVICE:-1} == 0 ]] || targets+=(bench_telemetry_load vantor vantor_standins)
bench_build "${targets[@]}"
"$BUILD_DIR/bench/telemetry/bench_telemetry" "$@"
[[ ${SERVICE:-1} == 0 ]] && exit 0

bench_devdb
bench_service '0 0x00112233445566778899aabbccddeeff'
echo
echo "service (pid $SERVICE_PID):"
for mcu in 0 1; do
  timeout 300 "$BUILD_DIR/bench/telemetry/bench_telemetry_load" --port "$SERVICE_PORT" \
    --mcu "$mcu" --conns "${CONNS:-32}" --nodes "${NODES:-32}" --seconds "${SECONDS_PER_RUN:-5}"
done
