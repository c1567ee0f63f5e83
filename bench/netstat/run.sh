#!/usr/bin/env bash
# Builds (Release, no sanitizers, in build-bench/) and runs the network status benchmark on the
# private MariaDB (a running scripts/devdb instance of VANTOR_DEVDB_HOST, otherwise one started
# in the work directory and stopped again): NETWORKS networks (default 10000) of 8 nodes each,
# every node with a day of status reports (a run of one status per hour, as the janitor's run
# merging leaves them), then
# - a pass with no netstat row yet: every network gets its snapshot;
# - a pass after every network got one new report: every network again;
# - an idle pass: nothing newer than the rows.
# A round trip of one statement is timed first, to read the figures by.
# Prints seconds per pass and statements per network. The data lives in the schema
# bench_netstat, dropped at the end unless KEEP=1; a kept schema of the same NETWORKS is used
# again without refilling.
#   BUILD_DIR  build directory (default <repo>/build-bench)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
bench_build bench_netstat
bench_devdb
"$BUILD_DIR/bench/netstat/bench_netstat" "${NETWORKS:-10000}" "${KEEP:-0}"
