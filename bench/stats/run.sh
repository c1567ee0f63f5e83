#!/usr/bin/env bash
# Builds (Release, no sanitizers, in build-bench/) and runs the statistics benchmark on the
# private MariaDB (a running scripts/devdb instance of VANTOR_DEVDB_HOST, otherwise one started
# in the work directory and stopped again): NODES nodes (default 5000) with a day of heartbeat
# records each (rate_up and rate_down every 30 s, a channel list, eight boots), then
# - a traffic pass over every node (widths 10, 5 and 1) with no bucket stored yet: each reads
#   its first 1,000 rows per width;
# - two traffic passes over every node whose buckets are current up to its last report, as
#   between two cycles of the pager: the first finds the newest rows out of the server's pool
#   (the pass before read the oldest), the second finds them in it, as a running service does;
# - two disconnect passes over every node (version look-up stubbed): the first reads the day,
#   the next one only from the date of the node's newest count.
# A round trip of one statement is timed first, to read the figures by.
# Prints nodes/s of each. The data lives in the schema bench_stats, dropped at the end unless
# KEEP=1; a kept schema of the same NODES is used again without refilling.
#   BUILD_DIR  build directory (default <repo>/build-bench)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
bench_build bench_stats
bench_devdb
"$BUILD_DIR/bench/stats/bench_stats" "${NODES:-5000}" "${KEEP:-0}"
