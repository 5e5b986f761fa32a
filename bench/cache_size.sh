#!/usr/bin/env bash
# --cache-size: a working set larger than the default 256 MiB cache, read
# twice through nuvelka-serve --read-only from a plain nginx folder, once
# with the default cache and once with a cache it fits. For each: the time
# and rate of both passes, the GETs nginx logged in each, the cache misses
# the library counted and nuvelka-serve's peak resident memory (VmHWM).
#
#   bench/cache_size.sh                  # 768 MiB file, caches 256M and 1G
#   CACHE_BENCH_MIB=600 CACHE_BENCH_CACHES="256M 768M" bench/cache_size.sh
#
# Builds Release in build/bench (as bench/run.sh does), or uses
# NUVELKA_SERVE when set. Every process it starts is ended by PID; its files
# live under BENCH_TMP (default /dev/shm) and are removed at the end.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build/bench"
FILE_MIB=${CACHE_BENCH_MIB:-768}
CACHES=${CACHE_BENCH_CACHES:-"256M 1G"}
TMP_PARENT=${BENCH_TMP:-/dev/shm}
STEP_TIMEOUT=${BENCH_STEP_TIMEOUT:-300}

log() { echo "cache-bench: $*" >&2; }
die() {
    log "error: $*"
    exit 1
}

PIDS=()
WORK=""
alive() { kill -0 "$1" 2>/dev/null; }
stop_pid() {
    local pid=$1 sig=$2 i
    alive "$pid" && kill "-$sig" "$pid" 2>/dev/null || true
    for ((i = 0; i < 150; i++)); do
        alive "$pid" || break
        sleep 0.1
    done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
cleanup() {
    local p
    for p in "${PIDS[@]}"; do alive "$p" && stop_pid "$p" TERM; done
    [[ -n $WORK ]] && rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# take_port (sets PORT) and listening PORT, as bench/run.sh takes them.
source "$ROOT/bench/ports.sh"
wait_listen() {
    local port=$1 pid=$2 i
    for ((i = 0; i < 600; i++)); do
        listening "$port" && return 0
        alive "$pid" || return 1
        sleep 0.05
    done
    return 1
}

for t in nginx qemu-img ss python3 flock; do command -v "$t" >/dev/null || die "$t is missing"; done
SERVE=${NUVELKA_SERVE:-}
if [[ -z $SERVE ]]; then
    mkdir -p "$BUILD"
    gen=()
    command -v ninja >/dev/null && [[ ! -f $BUILD/CMakeCache.txt ]] && gen=(-G Ninja)
    log "building (Release) in $BUILD"
    cmake -S "$ROOT" -B "$BUILD" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >"$BUILD.configure.log" 2>&1 ||
        die "configure failed: see $BUILD.configure.log"
    cmake --build "$BUILD" -j "$(nproc)" >"$BUILD.build.log" 2>&1 || die "build failed: see $BUILD.build.log"
    SERVE="$BUILD/nuvelka-serve"
fi
[[ -x $SERVE ]] || die "$SERVE is not a program"

WORK=$(mktemp -d -p "$TMP_PARENT" nuvelka-cache-bench.XXXXXX)
chmod 755 "$WORK"
mkdir -p "$WORK/root" "$WORK/tmp" "$WORK/run"
log "writing a ${FILE_MIB} MiB file"
python3 - "$WORK/root/big.img" "$FILE_MIB" <<'EOF'
import sys
with open(sys.argv[1], "wb") as f:
    for m in range(int(sys.argv[2])):
        f.write(b"".join(b"%016x" % (m * 1048576 + k) + bytes(4080) for k in range(0, 1048576, 4096)))
EOF
chmod 644 "$WORK/root/big.img"

take_port
HTTP_PORT=$PORT
user_line=""
[[ $(id -u) == 0 ]] && user_line="user www-data www-data;"
cat >"$WORK/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 2;
pid $WORK/run/nginx.pid;
error_log $WORK/error.log warn;
$user_line
events { worker_connections 256; }
http {
  access_log $WORK/access.log;
  client_body_temp_path $WORK/tmp/body;
  proxy_temp_path $WORK/tmp/proxy;
  fastcgi_temp_path $WORK/tmp/fastcgi;
  uwsgi_temp_path $WORK/tmp/uwsgi;
  scgi_temp_path $WORK/tmp/scgi;
  server { listen 127.0.0.1:$HTTP_PORT; root $WORK/root; location / { } }
}
EOF
nginx -p "$WORK/" -e "$WORK/error.log" -c "$WORK/nginx.conf" </dev/null >"$WORK/nginx.out" 2>&1 &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
wait_listen "$HTTP_PORT" "$NGINX_PID" || die "nginx did not start: $(tail -3 "$WORK/error.log")"

gets() { grep -c 'GET /big.img' "$WORK/access.log" || true; }
# The cache_misses of the stats line SIGUSR1 makes nuvelka-serve print.
misses() {
    local pid=$1 logf=$2 before i
    before=$(grep -c '^stats: ' "$logf" || true)
    kill -USR1 "$pid"
    for ((i = 0; i < 100; i++)); do
        (($(grep -c '^stats: ' "$logf" || true) > before)) && break
        sleep 0.05
    done
    grep '^stats: ' "$logf" | tail -1 | sed -n 's/.*"cache_misses":\([0-9]*\).*/\1/p'
}
# One pass over the whole LUN: seconds it took.
pass() {
    local url=$1 t0 t1
    t0=$(date +%s.%N)
    timeout "$STEP_TIMEOUT" qemu-img convert -f raw -O raw "$url" "$WORK/copy.img" || die "qemu-img failed"
    t1=$(date +%s.%N)
    python3 -c "print(f'{$t1 - $t0:.2f}')"
}

printf '%-6s %-5s | %-22s | %-22s | %-13s | %s\n' cache file "pass 1: s, MiB/s, GETs" "pass 2: s, MiB/s, GETs" \
    "misses 1 / 2" "peak RSS"
for cache in $CACHES; do
    take_port
    ISCSI_PORT=$PORT
    : >"$WORK/serve.log"
    "$SERVE" --url "http://127.0.0.1:$HTTP_PORT" --path big.img --read-only --cache-size "$cache" \
        --port "$ISCSI_PORT" </dev/null >"$WORK/serve.log" 2>&1 &
    SERVE_PID=$!
    PIDS+=("$SERVE_PID")
    wait_listen "$ISCSI_PORT" "$SERVE_PID" || die "nuvelka-serve did not start: $(tail -3 "$WORK/serve.log")"
    for ((i = 0; i < 200; i++)); do
        grep -q '^Portal:' "$WORK/serve.log" && break
        sleep 0.05
    done
    url="iscsi://127.0.0.1:$ISCSI_PORT/$(sed -n 's/^Target: *//p' "$WORK/serve.log" | head -1)/0"
    g0=$(gets)
    s1=$(pass "$url")
    g1=$(gets)
    m1=$(misses "$SERVE_PID" "$WORK/serve.log")
    s2=$(pass "$url")
    g2=$(gets)
    m2=$(misses "$SERVE_PID" "$WORK/serve.log")
    cmp -s "$WORK/copy.img" "$WORK/root/big.img" || die "the copy differs from the file"
    hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$SERVE_PID/status")
    stop_pid "$SERVE_PID" TERM
    r1=$(python3 -c "print(f'{$FILE_MIB / $s1:.0f}')")
    r2=$(python3 -c "print(f'{$FILE_MIB / $s2:.0f}')")
    printf '%-6s %-5s | %6s s %6s %7s | %6s s %6s %7s | %5s / %-5s | %s MiB\n' "$cache" "${FILE_MIB}M" "$s1" "$r1" \
        "$((g1 - g0))" "$s2" "$r2" "$((g2 - g1))" "$m1" "$m2" "$((hwm / 1024))"
done
