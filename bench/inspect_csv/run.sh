#!/usr/bin/env bash
# Builds the service (Release, no sanitizers, in build-bench/), starts it with the stand-ins on
# a private MariaDB (a running scripts/devdb instance of VANTOR_DEVDB_HOST is used, its
# database `vantor` gets the service's tables and the benchmark's rows; otherwise one is
# started in the work directory and stopped again), fills ROWS telemetry rows of one node of
# network B:10023 (more than the CSV holds, so that the cap applies) and downloads the
# network's CSV file from "/api/hub/inspect" RUNS times. Prints, per download, the seconds, the
# bytes and records of the file and the growth of the service's peak resident memory over its
# resident memory before the download (the peak is reset before each one).
#   BUILD_DIR   build directory (default <repo>/build-bench)
#   ROWS, RUNS  rows stored and downloads (defaults 120000, 3)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
ROWS=${ROWS:-120000}
RUNS=${RUNS:-3}
bench_build vantor vantor_standins
bench_devdb
bench_service '0 0x00112233445566778899aabbccddeeff'

sql() {
  mariadb --no-defaults --default-character-set=utf8mb4 -h "$VANTOR_TEST_DB_HOST" \
    -P "$VANTOR_TEST_DB_PORT" -u "$VANTOR_TEST_DB_USER" -p"$VANTOR_TEST_DB_PASS" vantor -e "$1"
}
sql "DELETE FROM telemetry; DELETE FROM network;
INSERT INTO network (name,owner,title,created,updated) VALUES ('B:10023',1,'bench',1,1);
INSERT INTO telemetry (sn,at,src,prop,val_s,val_n,scale,level,session) VALUES
  ('AB-1234-00001',0,'ap','net_id','',10023,0,'F','');
INSERT INTO telemetry (sn,at,src,prop,val_s,val_n,scale,level,session,created,updated)
  SELECT 'AB-1234-00001', 0, 'mcu', IF(seq % 2 = 0, 'rssi:3', 'pkts_recv:3'),
         IF(seq % 2 = 0, '-31,-40', ''), IF(seq % 2 = 0, 0, seq), IF(seq % 2 = 0, -1, 0), 'D',
         CONCAT('conn:7@', seq),
         TIMESTAMPADD(SECOND, seq, '2024-06-01 00:00:00'),
         TIMESTAMPADD(SECOND, seq + 30, '2024-06-01 00:00:00')
  FROM seq_1_to_$ROWS;"

url="http://127.0.0.1:$SERVICE_PORT/api/hub/inspect?t=local-admin&net=10023&dl"
status=/proc/$SERVICE_PID/status
kib() { awk -v k="$1" '$1 == k":" {print $2}' "$status"; }
# One request first, so that the token check and the statements are warm.
curl -sf "$url&props=none" >/dev/null
echo "rows stored: $((ROWS + 1)); load: $(uptime)"
for run in $(seq 1 "$RUNS"); do
  echo 5 >"/proc/$SERVICE_PID/clear_refs"  # the peak starts again from the resident size
  before=$(kib VmRSS)
  start=$(date +%s.%N)
  curl -sf -o "$BENCH_WORK/out.csv" "$url"
  end=$(date +%s.%N)
  peak=$(kib VmHWM)
  printf 'run %d: %.2f s, %d bytes, %d records, peak resident growth %d MiB\n' "$run" \
    "$(echo "$end - $start" | bc)" "$(stat -c %s "$BENCH_WORK/out.csv")" \
    "$(($(wc -l <"$BENCH_WORK/out.csv") - 1))" "$(((peak - before) / 1024))"
done
