#!/usr/bin/env bash
# Time of large operation-log submissions: builds the service (Release, no sanitizers, in
# build-bench/), starts it with the stand-ins on a private MariaDB (a running scripts/devdb
# instance of VANTOR_DEVDB_HOST is used and its database `vantor` gets the service's tables;
# otherwise one is started in the work directory and stopped again), logs in and posts to
# POST "/api/oplog", one at a time:
#   - ITEMS items {"action":"login"} (default 100000, about 1.9 MB);
#   - BOUND items of the same kind (default 50000, the service's item bound);
#   - BOUND items that each carry all four index members (one names a network whose title is
#     looked up) and, where room is left, a note that makes them as large as the handler reads
#     (10 MiB).
# Prints each answer's seconds, code and message and the rows stored (log and index), with
# the service's CPU seconds over the submission.
#   BUILD_DIR   build directory (default <repo>/build-bench)
#   VANTOR_BIN  the service binary to run (default the one built in BUILD_DIR)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
bench_build vantor vantor_standins
bench_devdb
bench_service $'1 0x00112233445566778899aabbccddeeff'
echo "load: $(uptime)"

sql() {
  mariadb --no-defaults --default-character-set=utf8mb4 -h "$VANTOR_TEST_DB_HOST" \
    -P "$VANTOR_TEST_DB_PORT" -u "$VANTOR_TEST_DB_USER" -p"$VANTOR_TEST_DB_PASS" vantor -N -e "$1"
}
sql "DELETE FROM network WHERE name LIKE 'B:7%';
INSERT INTO network (name,owner,title,created,updated)
  SELECT CONCAT('B:7', seq), 1, CONCAT('bench ', seq), 1, 1 FROM seq_0_to_999;"
token=$(curl -sf "http://127.0.0.1:$SERVICE_PORT/api/login?t=local-admin&app=quillx&ver=90.0" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])')

submit() {
  sql "TRUNCATE oplog; TRUNCATE oplog_idx;"
  python3 - "$SERVICE_PORT" "$token" "$1" "$2" "$SERVICE_PID" "$3" <<'PY'
import http.client, json, os, sys, time
port, token, count, shape, pid, name = sys.argv[1:]
count = int(count)
if shape == "small":
    body = "[" + ",".join(['{"action":"login"}'] * count) + "]"
else:
    # Four index values an item, and a note as long as the handler's read leaves room for.
    def b36(n):
        digits = ""
        while True:
            n, d = divmod(n, 36)
            digits = "0123456789abcdefghijklmnopqrstuvwxyz"[d] + digits
            if n == 0:
                return digits
    items = [{"action": "login", "device_sn": "S" + b36(i), "device_sn_new": "N" + b36(i),
              "device_sn_old": "O" + b36(i), "proj_id": f"B:7{i % 1000}"} for i in range(count)]
    room = 10 * 1024 * 1024 - len(json.dumps(items, separators=(",", ":")))
    if room > 10 * count:
        for item in items:
            item["note"] = "n" * (room // count - 10)
    body = json.dumps(items, separators=(",", ":"))

def cpu():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=900)
used = cpu()
start = time.monotonic()
conn.request("POST", "/api/oplog?t=" + token, body.encode())
env = json.loads(conn.getresponse().read())
took = time.monotonic() - start
print(f"{name:26s} {count:7d} items, {len(body) / 1e6:5.2f} MB: {took:7.2f} s, "
      f"{cpu() - used:6.2f} CPU-s, code {env.get('code')} {env.get('mesg', '')}")
PY
  echo "  stored: $(sql "SELECT CONCAT((SELECT COUNT(*) FROM oplog), ' rows, ',
    (SELECT COUNT(*) FROM oplog_idx), ' index rows')")"
}
submit "${ITEMS:-100000}" small "small items"
submit "${BOUND:-50000}" small "small items at the bound"
submit "${BOUND:-50000}" large "index values at the bound"
echo "load: $(uptime)"
