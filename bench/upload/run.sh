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
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
targets=(bench_upload)
[[ ${SERVICE:-1} == 0 ]] || targets+=(vantor vantor_standins)
bench_build "${targets[@]}"
BIN=$BUILD_DIR/bench/upload/bench_upload
work=$BENCH_WORK
log=$work/serve.log

"$BIN" serve --dir "$work" --seconds 300 >"$log" 2>&1 &
server=$!
BENCH_PIDS+=("$server")
bench_wait_line "$log" '^port ' "$server"
port=$(sed -n 's/^port //p' "$log")
[[ -n $port ]] || { echo "run.sh: server did not start" >&2; exit 1; }
for path in /sink /api/upload; do
  timeout 240 "$BIN" drive --port "$port" --mib "${MIB:-64}" --chunk-mib "${CHUNK_MIB:-1}" \
    --conns "${CONNS:-4}" --path "$path"
done
bench_stop "$server"
[[ ${SERVICE:-1} == 0 ]] && exit 0

# The service.
bench_devdb
bench_service $'0 0x00112233445566778899aabbccddeeff\n1 0x00112233445566778899aabbccddeeff' \
  ', limit: 1099511627776, chunk: 1048576, conns: 8'
vport=$SERVICE_PORT
login=$(curl -sf "http://127.0.0.1:$vport/api/login?t=local-admin&app=quillx&ver=90.0")
token=$(python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])' \
  <<<"$login" 2>/dev/null || true)
[[ -n $token ]] || { echo "run.sh: login failed: $login" >&2; exit 1; }
echo "service (pid $SERVICE_PID):"
timeout 240 "$BIN" drive --port "$vport" --mib "${MIB:-64}" --chunk-mib "${CHUNK_MIB:-1}" \
  --conns "${CONNS:-4}" --path /api/upload --token "$token" --pid "$SERVICE_PID"
for f in "$work"/svc/store/bench-*.bin; do
  echo "stored: $(basename "$f") $(stat -c %s "$f") bytes"
done
