#!/usr/bin/env bash
# What a parsed JSON body costs in memory: builds the service (Release, no sanitizers, in
# build-bench/), starts it with the stand-ins on a private MariaDB (a running scripts/devdb
# instance of VANTOR_DEVDB_HOST is used; otherwise one is started in the work directory and
# stopped again), then posts bodies of about SIZE bytes without a token
# ("Content-Type: application/json"), one request at a time on a fresh connection:
#   - empty arrays: POST "/api/node" {"x":[[],[],...]};
#   - empty texts: POST "/api/node" {"x":["","",...]};
#   - restore networks: POST "/api/net/restore" {"t":"x","owner":"1","data":{"networks":[{},...]}};
#   - restore text: the same package given as a text, {"data":"{\"networks\":[{},...]}"};
#   - restore at the bounds: as a text, a package of 2,000,000 values in networks of six
#     properties, decoded whole before the token is looked at;
#   - four at once: four bodies of empty arrays on four connections together.
# Prints, per shape, the answer's seconds, code and message, the service's resident memory
# before the request and the growth of its peak resident memory over it (the peak is reset
# before each shape). The body is parsed before the token check, so this is what any caller
# can make the service hold.
#   BUILD_DIR   build directory (default <repo>/build-bench)
#   VANTOR_BIN  the service binary to run (default the one built in BUILD_DIR)
#   SIZE        body size in bytes (default 30000000)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
bench_build vantor vantor_standins
bench_devdb
bench_service $'1 0x00112233445566778899aabbccddeeff'
echo "load: $(uptime)"

PYTHONPATH=$ROOT/bench python3 - "$SERVICE_PORT" "$SERVICE_PID" "${SIZE:-30000000}" <<'PY'
import json, sys
from peak_memory import Service
size = int(sys.argv[3])
service = Service(int(sys.argv[1]), sys.argv[2])

def run(name, path, body, copies=1):
    service.run(name, path, body, "application/json", copies)

def items(item, room):
    return ",".join([item] * ((room + 1) // (len(item) + 1)))

arrays = ('{"x":[' + items("[]", size - 8) + "]}").encode()
texts = ('{"x":[' + items('""', size - 8) + "]}").encode()
head = '{"t":"x","owner":"1","data":'
package = '{"networks":[' + items("{}", size - len(head) - 20) + "]}"
run("empty arrays", "/api/node", arrays)
run("empty texts", "/api/node", texts)
run("restore networks", "/api/net/restore", (head + package + "}").encode())
run("restore text", "/api/net/restore", (head + json.dumps(package) + "}").encode())
network = json.dumps({"props": {f"k{i}": "v" for i in range(6)}, "title": "t"},
                     separators=(",", ":"))
full = '{"networks":[' + ",".join([network] * ((2000000 - 3) // 17)) + "]}"
run("restore at bounds", "/api/net/restore", (head + json.dumps(full) + "}").encode())
run("four at once", "/api/node", arrays, 4)
PY
echo "load: $(uptime)"
