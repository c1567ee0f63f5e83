#!/usr/bin/env bash
# Builds the upload benchmark (Release, no sanitizers, in build-bench/), starts the upload
# server on 127.0.0.1 with its directories in a temporary directory, sends one 64 MiB file in
# 1 MiB chunks over 4 connections and prints MB/s and the server's peak RSS growth; the same
# bodies sent to a handler that only reads them give the HTTP layer's share. Then the same
# load goes to the service itself ("/api/upload" behind its token check, a token from a login
# through the central stand-in), its growth read from /proc.
#   BUILD_DIR  build directory (default <repo>/build-bench)
#   MIB, CHUNK_MIB, CONNS  load settings (defaults 64, 1, 4)
#   SERVICE=0  skip the service run; it needs MariaDB: a running scripts/devdb instance of
#              VANTOR_DEVDB_HOST is used (its database `vantor` gets the service's tables),
#              otherwise one is started in the work directory and stopped again
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_BENCH=ON \
    -DVANTOR_SANITIZE=OFF >/dev/null
fi
targets=(bench_upload)
[[ ${SERVICE:-1} == 0 ]] || targets+=(vantor vantor_standins)
ninja -C "$BUILD_DIR" -j3 "${targets[@]}" >/dev/null
BIN=$BUILD_DIR/bench/upload/bench_upload

work=$(mktemp -d)
log=$work/serve.log
server=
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
  stop "$server"
  stop "$service"
  stop "$standins"
  if [[ $db_started == true ]]; then bash "$ROOT/scripts/devdb" stop >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$BIN" serve --dir "$work" --seconds 300 >"$log" 2>&1 &
server=$!
for _ in $(seq 1 100); do
  grep -q '^port ' "$log" && break
  kill -0 "$server" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 's/^port //p' "$log")
[[ -n $port ]] || { echo "run.sh: server did not start" >&2; exit 1; }
for path in /sink /api/upload; do
  timeout 240 "$BIN" drive --port "$port" --mib "${MIB:-64}" --chunk-mib "${CHUNK_MIB:-1}" \
    --conns "${CONNS:-4}" --path "$path"
done
stop "$server"
server=
[[ ${SERVICE:-1} == 0 ]] && exit 0

# The service.
DEVDB=$ROOT/scripts/devdb
if ! bash "$DEVDB" status >/dev/null 2>&1; then
  export VANTOR_DEVDB_DIR=$work/db
  db_started=true
  bash "$DEVDB" start >/dev/null
fi
eval "$(bash "$DEVDB" env)"
printf '0 0x00112233445566778899aabbccddeeff\n1 0x00112233445566778899aabbccddeeff\n' \
  >"$work/keys"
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
upload_cfg: {queue: "$work/svc/queue", store: "$work/svc/store", limit: 1099511627776,
             chunk: 1048576, conns: 8}
logging: {path: logs}
YAML
(cd "$work/svc" && exec "$BUILD_DIR/src/vantor/vantor" -conf vantor.yaml >out.log 2>&1) &
service=$!
for _ in $(seq 1 600); do
  curl -sf "http://127.0.0.1:$vport/api/version" >/dev/null && break
  kill -0 "$service" 2>/dev/null || { cat "$work/svc/out.log" >&2; exit 1; }
  sleep 0.1
done
login=$(curl -sf "http://127.0.0.1:$vport/api/login?t=local-admin&app=quillx&ver=90.0")
token=$(python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])' \
  <<<"$login" 2>/dev/null || true)
[[ -n $token ]] || { echo "run.sh: login failed: $login" >&2; exit 1; }
echo "service (pid $service):"
timeout 240 "$BIN" drive --port "$vport" --mib "${MIB:-64}" --chunk-mib "${CHUNK_MIB:-1}" \
  --conns "${CONNS:-4}" --path /api/upload --token "$token" --pid "$service"
for f in "$work"/svc/store/bench-*.bin; do
  echo "stored: $(basename "$f") $(stat -c %s "$f") bytes"
done
