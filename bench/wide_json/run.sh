#!/usr/bin/env bash
# Answer time of a hostile JSON body: builds the service (Release, no sanitizers, in
# build-bench/), starts it with the stand-ins on a private MariaDB (a running scripts/devdb
# instance of VANTOR_DEVDB_HOST is used; otherwise one is started in the work directory and
# stopped again), then posts RUNS times a body of SIZE bytes holding one object with as many
# keys as fit ("Content-Type: application/json", no token) to POST "/api/node", one request
# at a time on a fresh connection, in two shapes: the body is that object, and the body's one
# member holds it (its value is parsed as a JSON value, where a look-up per key once made the
# cost quadratic). Prints each answer's time from the first byte sent to the last byte read,
# its code and message, and the median of each shape. The body is parsed before the token
# check, so this is what any caller can make the service do.
#   BUILD_DIR  build directory (default <repo>/build-bench)
#   SIZE       body size in bytes (default 1048576)
#   RUNS       requests of each shape (default 5)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
bench_build vantor vantor_standins
bench_devdb
bench_service $'1 0x00112233445566778899aabbccddeeff'

python3 - "$SERVICE_PORT" "${SIZE:-1048576}" "${RUNS:-5}" <<'PY'
import http.client, json, statistics, sys, time
port, size, runs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def wide(room):
    """One object of as many keys as fit in room bytes, and its key count."""
    parts, used, n = [], 2, 0
    while True:
        member = f'"k{n}":1'
        if used + len(member) + 1 > room:
            return "{" + ",".join(parts) + "}", n
        parts.append(member)
        used += len(member) + 1
        n += 1

for shape in ("body object", "member object"):
    head, tail = ("", "") if shape == "body object" else ('{"x":', "}")
    obj, n = wide(size - len(head) - len(tail))
    body = (head + obj + tail).encode()
    print(f"{shape}: {len(body)} bytes, one object of {n} keys")
    times = []
    for i in range(runs):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        start = time.monotonic()
        conn.request("POST", "/api/node", body, {"Content-Type": "application/json"})
        answer = conn.getresponse().read()
        took = (time.monotonic() - start) * 1000
        conn.close()
        times.append(took)
        env = json.loads(answer)
        print(f"  run {i + 1}: {took:8.1f} ms  code {env.get('code')}  {env.get('mesg', '')[:80]}")
    print(f"  median {statistics.median(times):.1f} ms (goal: within 50 ms)")
PY
echo "load: $(uptime)"
