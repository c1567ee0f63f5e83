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
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DVANTOR_BENCH=ON -DCMAKE_BUILD_TYPE=Release \
    -DVANTOR_SANITIZE=OFF >/dev/null
fi
targets=(bench_telemetry)
[[ ${SERVICE:-1} == 0 ]] || targets+=(bench_telemetry_load vantor vantor_standins)
ninja -C "$BUILD_DIR" -j3 "${targets[@]}" >/dev/null
"$BUILD_DIR/bench/telemetry/bench_telemetry" "$@"
[[ ${SERVICE:-1} == 0 ]] && exit 0

work=$(mktemp -d)
service=
standins=
db_started=false
stop() {
  if [[ -n $1 ]]; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop "$service"
  stop "$standins"
  if [[ $db_started == true ]]; then bash "$ROOT/scripts/devdb" stop >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

DEVDB=$ROOT/scripts/devdb
if ! bash "$DEVDB" status >/dev/null 2>&1; then
  export VANTOR_DEVDB_DIR=$work/db
  db_started=true
  bash "$DEVDB" start >/dev/null
fi
eval "$(bash "$DEVDB" env)"
printf '0 0x00112233445566778899aabbccddeeff\n' >"$work/keys"
"$BUILD_DIR/tools/standins/vantor_standins" -keys "$work/keys" -ready "$work/standins.port" \
  >"$work/standins.log" 2>&1 &
standins=$!
for _ in $(seq 1 100); do
  [[ -s $work/standins.port ]] && break
  sleep 0.1
done
sport=$(cat "$work/standins.port")
vport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/svc"
cat >"$work/svc/vantor.yaml" <<YAML
service: {environ: bench}
self_addr: "127.0.0.1:$vport"
token_seed: "000102030405060708090a0b0c0d0e0f"
db_host: "$VANTOR_TEST_DB_HOST"
db_pass: "$VANTOR_TEST_DB_PASS"
port: $vport
atrium: {proto: http, host: 127.0.0.1, port: $sport, ident: "01"}
beacon: {url: "http://127.0.0.1:$sport", env: bench, host: bench}
api_log: {logger: "127.0.0.1:$sport"}
upload_cfg: {queue: "$work/svc/queue", store: "$work/svc/store"}
logging: {path: logs}
YAML
(cd "$work/svc" && exec "$BUILD_DIR/src/vantor/vantor" -conf vantor.yaml >out.log 2>&1) &
service=$!
for _ in $(seq 1 600); do
  curl -sf "http://127.0.0.1:$vport/api/version" >/dev/null && break
  kill -0 "$service" 2>/dev/null || { cat "$work/svc/out.log" >&2; exit 1; }
  sleep 0.1
done
echo
echo "service (pid $service):"
for mcu in 0 1; do
  timeout 300 "$BUILD_DIR/bench/telemetry/bench_telemetry_load" --port "$vport" --mcu "$mcu" \
    --conns "${CONNS:-32}" --nodes "${NODES:-32}" --seconds "${SECONDS_PER_RUN:-5}"
done
