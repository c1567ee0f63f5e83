# shellcheck shell=bash
# What the benchmark scripts share; each bench/<name>/run.sh sources it first. It sets ROOT and
# BUILD_DIR (default <repo>/build-bench) and a work directory BENCH_WORK; at exit it stops every
# process listed in BENCH_PIDS, the private MariaDB when bench_devdb started it, and removes
# BENCH_WORK.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
BENCH_WORK=$(mktemp -d)
BENCH_PIDS=()
bench_db_started=false

bench_stop() {
  [[ -n ${1:-} ]] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do bench_stop "$pid"; done
  if [[ $bench_db_started == true ]]; then bash "$ROOT/scripts/devdb" stop >/dev/null || true; fi
  rm -rf "$BENCH_WORK"
}
trap bench_cleanup EXIT

# Configures BUILD_DIR once (Release, no sanitizers) and builds the targets named.
bench_build() {
  if [[ ! -f $BUILD_DIR/build.ninja ]]; then
    # shellcheck source=scripts/ccache.sh
    source "$ROOT/scripts/ccache.sh"
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_BENCH=ON \
      -DVANTOR_SANITIZE=OFF "${launcher[@]}" >/dev/null
  fi
  cmake --build "$BUILD_DIR" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target "$@" >/dev/null
}

# Raises the limit of open descriptors to the hard limit, failing when that is below $1.
bench_fd_limit() {
  local hard
  hard=$(ulimit -Hn)
  if [[ $hard != unlimited && $hard -lt $1 ]]; then
    echo "run.sh: the descriptor limit ($hard) is below the $1 needed; lower IDLE" >&2
    exit 1
  fi
  ulimit -n "$hard" 2>/dev/null || ulimit -n "$1"
}

# Waits (10 s at most) until file $1 has a line that matches $2; fails with the file when
# process $3 ends first.
bench_wait_line() {
  for _ in $(seq 1 100); do
    grep -q "$2" "$1" && return 0
    kill -0 "$3" 2>/dev/null || { cat "$1" >&2; exit 1; }
    sleep 0.1
  done
}

# Uses the private MariaDB of VANTOR_DEVDB_HOST when it runs, otherwise starts one (in
# VANTOR_DEVDB_DIR, default the work directory) that is stopped at exit; exports its
# VANTOR_TEST_DB_* settings.
bench_devdb() {
  if ! bash "$ROOT/scripts/devdb" status >/dev/null 2>&1; then
    export VANTOR_DEVDB_DIR=${VANTOR_DEVDB_DIR:-$BENCH_WORK/db}
    bench_db_started=true
    bash "$ROOT/scripts/devdb" start >/dev/null
  fi
  eval "$(bash "$ROOT/scripts/devdb" env)"
}

# Starts the stand-ins of the outside services with the master keys in file $1; sets
# STANDINS_PORT.
bench_standins() {
  "$BUILD_DIR/tools/standins/vantor_standins" -keys "$1" -ready "$BENCH_WORK/standins.port" \
    >"$BENCH_WORK/standins.log" 2>&1 &
  BENCH_PIDS+=($!)
  for _ in $(seq 1 100); do
    [[ -s $BENCH_WORK/standins.port ]] && break
    sleep 0.1
  done
  STANDINS_PORT=$(cat "$BENCH_WORK/standins.port")
}

# Starts the stand-ins (master keys: the lines of $1) and the service (VANTOR_BIN, default the
# one in BUILD_DIR) in BENCH_WORK/svc on a free port, on bench_devdb's MariaDB; $2 adds
# settings to upload_cfg (", key: value, ...") and $3 lines to the configuration. Sets
# SERVICE_PORT and SERVICE_PID once "/api/version" answers.
bench_service() {
  printf '%s\n' "$1" >"$BENCH_WORK/keys"
  bench_standins "$BENCH_WORK/keys"
  SERVICE_PORT=$(python3 -c \
    'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  local svc=$BENCH_WORK/svc bin=${VANTOR_BIN:-$BUILD_DIR/src/vantor/vantor}
  echo "service: $bin"
  mkdir -p "$svc"
  cat >"$svc/vantor.yaml" <<YAML
service: {environ: bench}
self_addr: "127.0.0.1:$SERVICE_PORT"
token_seed: "000102030405060708090a0b0c0d0e0f"
db_host: "$VANTOR_TEST_DB_HOST"
db_pass: "$VANTOR_TEST_DB_PASS"
port: $SERVICE_PORT
atrium: {proto: http, host: 127.0.0.1, port: $STANDINS_PORT, ident: "01"}
beacon: {url: "http://127.0.0.1:$STANDINS_PORT", env: bench, host: bench}
api_log: {logger: "127.0.0.1:$STANDINS_PORT"}
upload_cfg: {queue: "$svc/queue", store: "$svc/store"${2:-}}
logging: {path: logs}
${3:-}
YAML
  # BENCH_CPUS pins the service from its start, so that it makes one loop per core it has;
  # BENCH_NOFILE sets its limit of open files (soft and hard).
  local pin=()
  [[ -z ${BENCH_CPUS:-} ]] || pin=(taskset -c "$BENCH_CPUS")
  [[ -z ${BENCH_NOFILE:-} ]] || pin+=(prlimit "--nofile=$BENCH_NOFILE")
  local bin=${VANTOR_BIN:-$BUILD_DIR/src/vantor/vantor}
  (cd "$svc" && exec "${pin[@]}" "$bin" -conf vantor.yaml >out.log 2>&1) &
  SERVICE_PID=$!
  BENCH_PIDS+=("$SERVICE_PID")
  for _ in $(seq 1 600); do
    curl -sf "http://127.0.0.1:$SERVICE_PORT/api/version" >/dev/null && return 0
    kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$svc/out.log" >&2; exit 1; }
    sleep 0.1
  done
}
