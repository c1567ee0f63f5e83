#!/usr/bin/env bash
# Load benchmark of the token check: the real service (Release, in build-bench/) with its
# private MariaDB and the stand-ins, driven by wrk with a token-checked GET "/api/auth" (a
# token that sits in the token cache) beside the bare "/api/version" in the same run, each
# twice in turn. Prints requests per second, p50 and p99 of each and the throughput the check
# costs, then the cost of one seal check alone (bench_token), which a loaded machine distorts
# far less. The service is pinned to the first half of the cores and wrk to the other half.
#   BUILD_DIR         build directory (default <repo>/build-bench)
#   VANTOR_DEVDB_HOST loopback address of the benchmark's MariaDB (default 127.0.0.3)
#   BENCH_PORT        the service's port (default 28600)
#   SECONDS_PER_RUN, CONNS   load settings (defaults 10, 128)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
PORT=${BENCH_PORT:-28600}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-10}
CONNS=${CONNS:-128}

command -v wrk >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk >/dev/null
cores=$(nproc)
half=$((cores / 2 > 0 ? cores / 2 : 1))
server_cpus="0-$((half - 1))"
client_cpus="$((cores > 1 ? half : 0))-$((cores - 1))"

bench_build vantor vantor_standins bench_token

WORK=$BENCH_WORK
export VANTOR_DEVDB_DIR=$BUILD_DIR/bench-db
export VANTOR_DEVDB_HOST=${VANTOR_DEVDB_HOST:-127.0.0.3}
bench_devdb

printf '0 0x%s\n' "$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')" >"$WORK/keys"
bench_standins "$WORK/keys"
SPORT=$STANDINS_PORT

cat >"$WORK/vantor.yaml" <<YAML
self_addr: "127.0.0.1:$PORT"
token_seed: "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
db_host: "$VANTOR_TEST_DB_HOST"
db_pass: "$VANTOR_TEST_DB_PASS"
port: $PORT
atrium: {proto: http, host: 127.0.0.1, port: $SPORT, ident: "01"}
upload_cfg: {queue: "$WORK/queue", store: "$WORK/store"}
logging: {path: logs}
YAML
(cd "$WORK" && exec taskset -c "$server_cpus" "$BUILD_DIR/src/vantor/vantor" -conf vantor.yaml \
  >"$WORK/vantor.out" 2>&1) &
BENCH_PIDS+=($!)
for _ in $(seq 300); do
  curl -sf "http://127.0.0.1:$PORT/api/version" >/dev/null && break
  sleep 0.1
done
token=$(curl -sf "http://127.0.0.1:$PORT/api/login?t=local-admin&app=quillx&ver=90" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])')
auth="http://127.0.0.1:$PORT/api/auth?t=$token"
[[ $(curl -sf "$auth" | python3 -c 'import json, sys; print(json.load(sys.stdin)["code"])') == 200 ]]

# "<requests/s> <p50 ms> <p99 ms>" of one wrk run.
drive() {
  taskset -c "$client_cpus" wrk -t "$half" -c "$CONNS" -d "${SECONDS_PER_RUN}s" --latency "$1" |
    awk '
      function ms(v) {
        if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
        if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
        if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
        return v
      }
      $1 == "50%" { p50 = ms($2) }
      $1 == "99%" { p99 = ms($2) }
      $1 == "Requests/sec:" { rps = $2 }
      $0 ~ /Non-2xx/ { bad = $NF }
      END { if (bad > 0) print "non-2xx responses: " bad > "/dev/stderr"; printf "%.0f %.3f %.3f\n", rps, p50, p99 }'
}

echo "machine: $cores cores (shared: figures are noisy); service on cpus $server_cpus," \
  "wrk on $client_cpus; $CONNS connections, ${SECONDS_PER_RUN}s per run"
printf '%-22s %12s %10s %10s\n' run "requests/s" "p50 ms" "p99 ms"
declare -A sum
for round in 1 2; do
  for name in version auth; do
    url="http://127.0.0.1:$PORT/api/version"
    [[ $name == auth ]] && url=$auth
    read -r rps p50 p99 < <(drive "$url")
    printf '%-22s %12s %10s %10s\n' "$name ($round)" "$rps" "$p50" "$p99"
    sum[$name]=$((${sum[$name]:-0} + rps))
  done
done
awk -v a="${sum[auth]}" -v v="${sum[version]}" \
  'BEGIN { printf "token check costs %.1f %% of the throughput (auth/version %.3f)\n", (1 - a / v) * 100, a / v }'
taskset -c "$client_cpus" "$BUILD_DIR/bench/token/bench_token" \
  --benchmark_filter='BM_TokenVerify/16$' 2>/dev/null |
  awk '$1 ~ /^BM_TokenVerify/ { printf "one seal check: %s %s (CPU)\n", $4, $5 }'
