#!/usr/bin/env bash
# What a parsed form body costs in memory: builds the service (Release, no sanitizers, in
# build-bench/), starts it with the stand-ins on a private MariaDB (a running scripts/devdb
# instance of VANTOR_DEVDB_HOST is used; otherwise one is started in the work directory and
# stopped again), then posts form bodies of SIZE bytes without a token to POST "/api/node"
# ("Content-Type: application/x-www-form-urlencoded"), one request at a time on a fresh
# connection:
#   - empty pairs: a&a&...;
#   - empty values: a=&a=&...;
#   - long values: 10,000 pairs (the most a form takes) a=vvv... that fill the body;
#   - JSON texts: the same texts as a JSON body {"a":["vvv...",...]}, the JSON door's cost
#     for the same bytes;
#   - four at once: four bodies of empty pairs on four connections together.
# Prints, per shape, the answer's seconds, code and message, the service's resident memory
# before the request and the growth of its peak resident memory over it (the peak is reset
# before each shape). The form is parsed before the token check, so this is what any caller
# can make the service hold. With BASE_BIN, that service binary (another commit's Release build) is
# measured too, the two alternating, each freshly started, so that both share the machine's
# load.
#   BUILD_DIR   build directory (default <repo>/build-bench)
#   VANTOR_BIN  the service binary to run (default the one built in BUILD_DIR)
#   BASE_BIN    a service binary to compare with (default none)
#   ROUNDS      rounds of each binary (default 2)
#   SIZE        body size in bytes (default 10485760, the most a form body may take)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
bench_build vantor vantor_standins
bench_devdb
bins=("${VANTOR_BIN:-$BUILD_DIR/src/vantor/vantor}")
[[ -z ${BASE_BIN:-} ]] || bins+=("$BASE_BIN")

for round in $(seq 1 "${ROUNDS:-2}"); do
  for bin in "${bins[@]}"; do
    rm -f "$BENCH_WORK/standins.port"
    VANTOR_BIN=$bin bench_service $'1 0x00112233445566778899aabbccddeeff' >/dev/null
    echo "== round $round, $bin, load $(cut -d' ' -f1-3 /proc/loadavg)"
    PYTHONPATH=$ROOT/bench python3 - "$SERVICE_PORT" "$SERVICE_PID" "${SIZE:-10485760}" <<'PY'
import json, sys
from peak_memory import Service
size = int(sys.argv[3])
service = Service(int(sys.argv[1]), sys.argv[2])

def run(name, body, copies=1, kind="x-www-form-urlencoded"):
    service.run(name, "/api/node", body, "application/" + kind, copies)

pairs = ("a&" * (size // 2)).encode()
values = ("a=&" * (size // 3)).encode()
long = "v" * ((size - 1) // 10000 - 3)
run("empty pairs", pairs)
run("empty values", values)
run("long values", "&".join(["a=" + long] * 10000).encode())
run("JSON texts", json.dumps({"a": [long] * 10000}, separators=(",", ":")).encode(),
    kind="json")
run("four at once", pairs, 4)
PY
    bench_stop "$SERVICE_PID"
    bench_stop "${BENCH_PIDS[-2]}"
  done
done
echo "load: $(uptime)"
