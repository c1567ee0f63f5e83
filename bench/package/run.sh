#!/usr/bin/env bash
# Builds the service (Release, no sanitizers, in build-bench/), starts it with the stand-ins
# on a private MariaDB (a running scripts/devdb instance of VANTOR_DEVDB_HOST is used and its
# database `vantor` gets the service's tables and the benchmark's rows; otherwise one is
# started in the work directory and stopped again), then runs the console import of a
# package of NETWORKS networks with 8 nodes and a device each, and the console export of
# all of that owner's networks. Prints the seconds and the peak resident memory of each run.
#   BUILD_DIR  build directory (default <repo>/build-bench)
#   NETWORKS   networks in the package (default 1000)
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
bench_build vantor vantor_standins
bench_devdb
# A new network's identifier derives from the master key of this server's slot ("01").
bench_service $'1 0x00112233445566778899aabbccddeeff' '' 'net_alloc: [[1, 999999]]'
svc=$BENCH_WORK/svc
owner=$((13900000000 + RANDOM))

python3 - "$svc/pkg.json" "${NETWORKS:-1000}" "$owner" <<'PY'
import json, sys
path, count, owner = sys.argv[1], int(sys.argv[2]), sys.argv[3]
nets, nodes, devices = [], [], []
for n in range(1, count + 1):
    name = f"B:{n}"
    nets.append({"props": {"latitude": "30.5", "note": "bench"}, "name": name,
                 "title": f"net {n}", "owner": 1, "created": n, "updated": n})
    for k in range(1, 9):
        nodes.append({"network": name, "serial": f"BN-{owner}-{n}-{k}", "node_no": k,
                      "rev": 1, "props": {"node_type": "0" if k == 1 else "1",
                                          "node_name": f"node {k}", "app_ver": "1.0.0"}})
    devices.append({"type": "usb", "macaddr": f"bm-{owner}-{n}", "network": name, "node_no": 1})
with open(path, "w") as f:
    json.dump({"networks": nets, "nodes": nodes, "devices": devices}, f)
PY

# Runs the console mode $1 with the typed lines $2 in the service's folder; prints the
# seconds and the peak resident memory.
run_console() {
  python3 - "$BUILD_DIR/src/vantor/vantor" "$svc" "$1" "$2" <<'PY'
import resource, subprocess, sys, time
binary, folder, mode, typed = sys.argv[1:]
start = time.monotonic()
done = subprocess.run([binary, "-conf", "vantor.yaml", "-" + mode], cwd=folder,
                      input=typed.encode(), capture_output=True)
took = time.monotonic() - start
if done.returncode != 0:
    sys.stderr.write(done.stdout.decode() + done.stderr.decode())
    sys.exit(1)
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"{mode}: {took:.2f} s, peak RSS {peak:.0f} MiB")
PY
}

echo "package: ${NETWORKS:-1000} networks of 8 nodes ($(du -h "$svc/pkg.json" | cut -f1))"
run_console import $'pkg.json\n'"$owner"$'\n'
run_console export $'\n'"$owner"$'\nexport\n'
echo "export file: $(du -h "$svc/export/$owner.json" | cut -f1); load: $(uptime)"
