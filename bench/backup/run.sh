#!/usr/bin/env bash
# Builds the service (Release, no sanitizers, in build-bench/), starts it with the stand-ins on
# a private MariaDB (a running scripts/devdb instance of VANTOR_DEVDB_HOST is used, its
# database `vantor` gets the service's tables and the benchmark's rows; otherwise one is
# started in the work directory and stopped again), then, for each count of ROWS, fills that
# many telemetry rows (and a few statistics rows) of one node and deletes the node through
# "/api/node". Prints, per deletion, the seconds until its rows have left the database (the
# backup commits once its archive is closed), the archive's size and the growth of the
# service's peak resident memory over its resident memory before the deletion (the peak is
# reset before each one).
#   BUILD_DIR  build directory (default <repo>/build-bench)
#   VANTOR_BIN the service binary to measure (default the one built in BUILD_DIR)
#   ROWS       telemetry rows of each deleted node (default "200000 1000000")
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
ROWS=${ROWS:-200000 1000000}
if [[ -n ${VANTOR_BIN:-} ]]; then
  bench_build vantor_standins
else
  bench_build vantor vantor_standins
fi
bench_devdb
bench_service '0 0x00112233445566778899aabbccddeeff'
deleted=$BENCH_WORK/svc/back/deleted

sql() {
  mariadb --no-defaults --default-character-set=utf8mb4 -h "$VANTOR_TEST_DB_HOST" \
    -P "$VANTOR_TEST_DB_PORT" -u "$VANTOR_TEST_DB_USER" -p"$VANTOR_TEST_DB_PASS" vantor -N -e "$1"
}
base="http://127.0.0.1:$SERVICE_PORT"
# The stand-ins' local administrator (account 13800000000) owns the network.
token=$(curl -sf "$base/api/login?t=local-admin&app=quillx&ver=90.0" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])')
status=/proc/$SERVICE_PID/status
kib() { awk -v k="$1" '$1 == k":" {print $2}' "$status"; }

echo "load: $(uptime)"
n=0
for rows in $ROWS; do
  n=$((n + 1))
  sn=$(printf 'BK-0001-%05d' "$n")
  sql "DELETE FROM network WHERE name='B:20001';
INSERT INTO network (name,owner,title,created,updated) VALUES ('B:20001',13800000000,'bench',1,1);
DELETE FROM node WHERE serial='$sn';
INSERT INTO node (network,node_no,serial,parent,props,created,updated)
  VALUES ('B:20001',1,'$sn',0,'{\"node_type\":\"0\"}',1,1);
DELETE FROM telemetry WHERE sn='$sn';
INSERT INTO telemetry (sn,at,src,prop,val_s,val_n,scale,level,session,created,updated)
  SELECT '$sn', 1717200000 + seq, IF(seq % 3 = 0, 'ap', 'mcu'),
         ELT(1 + seq % 4, 'rssi:3', 'pkts_recv:3', 'rate_up', 'sys_ver'),
         IF(seq % 4 = 0, CONCAT('-', seq % 90, ',-40 <', seq % 7, '>'), ''),
         IF(seq % 4 = 0, 0, seq), IF(seq % 4 = 0, -1, 0), ELT(1 + seq % 3, 'D', 'F', 'G'),
         CONCAT('conn:7@', seq),
         TIMESTAMPADD(SECOND, seq, '2024-06-01 00:00:00'),
         TIMESTAMPADD(SECOND, seq + 30, '2024-06-01 00:00:00')
  FROM seq_1_to_$rows;
INSERT INTO stats_traffic (sn,at,agg,rate_u,rate_d,chans,sids)
  SELECT '$sn', CONCAT('2024060', 1 + seq % 9, '1000'), 5, seq, seq * 2, '1,6', 'conn:7'
  FROM seq_1_to_100;"
  echo 5 >"/proc/$SERVICE_PID/clear_refs" # the peak starts again from the resident size
  before=$(kib VmRSS)
  start=$(date +%s.%N)
  curl -sf -X DELETE "$base/api/node?t=$token&serial=$sn&rev=1" | grep -q '"code": 200'
  # The backup commits once its archive is closed; 20 minutes at most.
  for _ in $(seq 1 6000); do
    [[ $(sql "SELECT COUNT(*) FROM telemetry WHERE sn='$sn'") == 0 ]] && break
    kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$BENCH_WORK/svc/out.log" >&2; exit 1; }
    sleep 0.2
  done
  [[ $(sql "SELECT COUNT(*) FROM telemetry WHERE sn='$sn'") == 0 ]] ||
    { echo "run.sh: the backup of $sn did not end" >&2; exit 1; }
  end=$(date +%s.%N)
  peak=$(kib VmHWM)
  archive=$(ls "$deleted"/"$sn"-*.zip)
  printf 'rows %d: %.1f s, archive %d bytes, peak resident growth %d MiB; load: %s\n' "$rows" \
    "$(echo "$end - $start" | bc)" "$(stat -c %s "$archive")" "$(((peak - before) / 1024))" \
    "$(uptime | sed 's/.*load average: //')"
done
