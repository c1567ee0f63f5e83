#!/usr/bin/env bash
# The whole request road of the real service (Release, in build-bench/) against the anchors of
# this machine: "/api/version" and a token-checked GET "/api/auth" (a token in the token
# cache), each measured by the anchor script beside Go's net/http and the Beast servers on the
# same cores in the same run. With BASE set to a checkout of an earlier commit, that tree's
# service is built and measured too, the two alternating, so that before and after share the
# machine's load. Prints the anchor script's lines and the load average of each run.
#   ANCHORS           the anchor script (default /work/shared/bench/road-vs-anchors)
#   BASE              a checkout to compare with (built in BASE/build-bench); default none
#   BASE_BIN          or a service binary to compare with (an earlier commit's Release build)
#   ROUNDS            rounds of each service (default 2)
#   CONNS             connections (default 128)
#   VANTOR_DEVDB_HOST loopback address of the benchmark's MariaDB (default 127.0.0.3)
#   CMAKE_BUILD_PARALLEL_LEVEL   parallel build jobs (default 3)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
ANCHORS=${ANCHORS:-/work/shared/bench/road-vs-anchors}
ROUNDS=${ROUNDS:-2}
CONNS=${CONNS:-128}
[[ -x $ANCHORS ]] || { echo "run.sh: no anchor script at $ANCHORS (set ANCHORS)" >&2; exit 1; }

bench_build vantor vantor_standins
trees=("$ROOT")
if [[ -n ${BASE:-} ]]; then
  BASE=$(cd "$BASE" && pwd)
  (ROOT=$BASE BUILD_DIR=$BASE/build-bench bench_build vantor)
  trees+=("$BASE")
elif [[ -n ${BASE_BIN:-} ]]; then
  trees+=("$BASE_BIN")
fi
export VANTOR_DEVDB_HOST=${VANTOR_DEVDB_HOST:-127.0.0.3}
# The anchor script gives the servers the first half of the cores: the service starts there.
BENCH_CPUS=0-$(($(nproc) / 2 - 1))
bench_devdb

# Starts the service of tree $1 (its build-bench), or binary $1, and sets PORT, PID, STANDINS
# and TOKEN.
start() {
  local bin=$BUILD_DIR service=
  if [[ -f $1 ]]; then
    service=$1
  elif [[ $1 != "$ROOT" ]]; then
    bin=$1/build-bench
  fi
  rm -f "$BENCH_WORK/standins.port"
  VANTOR_BIN=$service BUILD_DIR=$bin bench_service "0 0x$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')"
  PORT=$SERVICE_PORT PID=$SERVICE_PID STANDINS=${BENCH_PIDS[-2]}
  TOKEN=$(curl -sf "http://127.0.0.1:$PORT/api/login?t=local-admin&app=quillx&ver=90" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])')
}

for round in $(seq 1 "$ROUNDS"); do
  for tree in "${trees[@]}"; do
    start "$tree"
    for path in "/api/version" "/api/auth?t=$TOKEN"; do
      name=$tree
      [[ -f $tree ]] || name=$(git -C "$tree" log -1 --format=%h)
      echo "== round $round, $name, ${path%%\?*}, load $(cut -d' ' -f1-3 /proc/loadavg)"
      "$ANCHORS" "http://127.0.0.1:$PORT$path" "$PID" "$CONNS" | tail -2
    done
    bench_stop "$PID"
    bench_stop "$STANDINS"
  done
done
