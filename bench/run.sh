#!/usr/bin/env bash
# Side-by-side benchmarks of the library's iSCSI target, all on this machine,
# each against the best a user could do instead through the same path:
#  (a) warm-cache 256 KiB reads at QD1: our target (mock) vs tgt on tmpfs
#  (s) cold sequential read and write + SYNCHRONIZE CACHE through a delay
#      line to Apache mod_dav at each round trip of BENCH_RTTS, 256 KiB at
#      depth 1 and 1 MiB at depth 8, vs the best of N parallel libcurl loops
#      of 2 MiB ranged GETs / partial PUTs through the same line
#  (r) cold random 4 KiB reads and writes + SYNC at depth 64 vs 64 parallel
#      4 KiB ranged GETs / partial PUTs at the same offsets
#  (g) warm 256 KiB and 1 MiB reads and writes at depth 8 and 32 vs tgt
#  (m) 1 GiB of 1 MiB writes + SYNC from 4 connections at depth 32 each
#  (h) NOP-In delay while the server stalls one request for 40 s
# Every row also shows the host process's peak thread count and peak RSS.
# Every number is the median of BENCH_RUNS runs. See bench/README.md.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH="$ROOT/bench"
BUILD="$ROOT/build/bench"
HELPERS="$BUILD/helpers"

RUNS=${BENCH_RUNS:-3}
ONLY=${BENCH_ONLY:-asrgmh}             # which of a, s, r, g, m, h to run
RTTS=${BENCH_RTTS:-"0 10 50 100"}      # round trips of the delay line in (s), ms
RAND_RTTS=${BENCH_RAND_RTTS:-"0 10"}   # the same in (r)
STREAMS=${BENCH_STREAMS:-"1 4 8 16 32 64"} # parallel curl loops tried for each sequential baseline
SEQ_MIB=${BENCH_SEQ_MIB:-1024}         # disk size and bytes moved in (s)
RAND_MIB=${BENCH_RAND_MIB:-1024}       # disk of (r): one 4 KiB command per 2 MiB of it
RAND_DEPTH=64                          # queue depth of (r), and its parallel GETs / PUTs
MEM_MIB=${BENCH_MEM_MIB:-1024}         # bytes written in (m)
MEM_RTT=${BENCH_MEM_RTT:-0}            # round trip of the delay line in (m), ms
MEM_CONNS=4                            # connections of (m), each its own iscsi_qd
MEM_DEPTH=32                           # queue depth of each
SIZE_MIB=${BENCH_SIZE_MIB:-256}        # disk size of (a), (g), (h)
WARM_MIB=${BENCH_WARM_MIB:-128}        # region read in (a); must fit the 256 MiB cache
WARM_PASSES=${BENCH_WARM_PASSES:-4}    # passes over that region per run of (a)
IO_KIB=${BENCH_IO_KIB:-256}            # bytes per SCSI command in (a) and the depth-1 rows of (s)
HTTP_MIB=2                             # bytes per HTTP request of the sequential baselines
HOST_KIND=${BENCH_HOST:-auto}          # auto | serve | own
STALL_S=40                             # how long the server stalls in (h)
QEMU_STALL_S=30                        # the same for qemu-io in (h)
STEP_TIMEOUT=${BENCH_STEP_TIMEOUT:-300} # seconds per client run
JOBS=${BENCH_JOBS:-8}                  # parallel build jobs
TMP_PARENT=${BENCH_TMP:-/dev/shm}
IQN="iqn.2026-10.com.belmunta:nuvelka"
SECONDS=0


log() { echo "bench: $*" >&2; }
die() {
    log "error: $*"
    exit 1
}

# ---- processes: every one started here is recorded and ended by PID.
PIDS=()
TGT_CTL=()
TMPDIRS=()

alive() { kill -0 "$1" 2>/dev/null; }

# Sends SIG to PID, waits up to SECS for it to exit, then kills it; leaves
# the exit status in STOP_RC. Not for a subshell: only this shell can wait.
STOP_RC=0
stop_pid() {
    local pid=$1 sig=$2 secs=$3 i
    alive "$pid" && kill "-$sig" "$pid" 2>/dev/null || true
    for ((i = 0; i < secs * 10; i++)); do
        alive "$pid" || break
        sleep 0.1
    done
    if alive "$pid"; then
        log "PID $pid did not stop within ${secs}s; killing it"
        kill -KILL "$pid" 2>/dev/null || true
    fi
    STOP_RC=0
    wait "$pid" 2>/dev/null || STOP_RC=$?
}

# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
    local c p
    for c in "${TGT_CTL[@]}"; do tgt_quit "$c"; done
    for p in "${PIDS[@]}"; do
        alive "$p" && stop_pid "$p" TERM 15
    done
    for c in "${TMPDIRS[@]}"; do rm -rf "$c"; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Starts a command in the background with output to LOG; sets STARTED_PID.
start_bg() {
    local logf=$1
    shift
    "$@" </dev/null >"$logf" 2>&1 &
    STARTED_PID=$!
    PIDS+=("$STARTED_PID")
}

forget_pid() {
    local p keep=()
    for p in "${PIDS[@]}"; do [[ $p == "$1" ]] || keep+=("$p"); done
    PIDS=("${keep[@]}")
}

# take_port (sets PORT) and listening PORT.
source "$BENCH/ports.sh"

# Waits until PORT listens while PID lives; fails when PID exited first.
wait_listen() {
    local port=$1 pid=$2 what=$3 logf=$4 i
    for ((i = 0; i < 300; i++)); do
        listening "$port" && return 0
        alive "$pid" || return 1
        sleep 0.05
    done
    die "$what did not listen on $port within 15s: $(tail -5 "$logf")"
}

vm_hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# ---- build
build() {
    local gen=()
    command -v ninja >/dev/null && gen=(-G Ninja)
    [[ -f $BUILD/CMakeCache.txt ]] && gen=()
    log "building the library (Release) in $BUILD"
    cmake -S "$ROOT" -B "$BUILD" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        >"$BUILD.configure.log" 2>&1 || die "configure failed: see $BUILD.configure.log"
    cmake --build "$BUILD" -j "$JOBS" >"$BUILD.build.log" 2>&1 || die "build failed: see $BUILD.build.log"
    [[ -f $HELPERS/CMakeCache.txt ]] && gen=()
    cmake -S "$BENCH" -B "$HELPERS" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DNUVELKA_BUILD_DIR="$BUILD" \
        >"$HELPERS.configure.log" 2>&1 || die "configuring the helpers failed: see $HELPERS.configure.log"
    cmake --build "$HELPERS" >"$HELPERS.build.log" 2>&1 || die "building the helpers failed: see $HELPERS.build.log"
}

[[ -f $ROOT/scripts/install-deps ]] && { bash "$ROOT/scripts/install-deps" bench >&2 || die "installing the packages failed"; }
mkdir -p "$BUILD"
build
for t in tgtd tgtadm apache2 ss python3 curl; do
    command -v "$t" >/dev/null || die "$t is missing (scripts/install-deps installs it)"
done

case $HOST_KIND in
auto) [[ -x $BUILD/nuvelka-serve ]] && HOST_KIND=serve || HOST_KIND=own ;;
serve) [[ -x $BUILD/nuvelka-serve ]] || die "$BUILD/nuvelka-serve was not built" ;;
own) ;;
*) die "BENCH_HOST must be auto, serve or own" ;;
esac
[[ $HOST_KIND == own && ! -x $HELPERS/nuvelka_host ]] && die "no host program: neither nuvelka-serve nor nuvelka_host"

WORK=$(mktemp -d -p "$TMP_PARENT" nuvelka-bench.XXXXXX)
TMPDIRS+=("$WORK")
chmod 755 "$WORK"
RESULTS="$WORK/results"
: >"$RESULTS"
SIZE=$((SIZE_MIB * 1048576))
log "work dir $WORK, host program: $HOST_KIND, $RUNS runs"

ISCSI_SEQIO="$HELPERS/iscsi_seqio"
ISCSI_QD="$HELPERS/iscsi_qd"
DELAY_LINE="$HELPERS/delay_line"
CURL_SEQIO="$HELPERS/curl_seqio"

# Runs a client bounded in time; its output lines go to stdout. The client
# stays in the foreground process group so that Ctrl-C reaches it.
client() {
    timeout --foreground "$STEP_TIMEOUT" "$@" || die "client failed (rc $?): $*"
}

# Aggregate MiB/s of a client's timed passes.
rate() { awk '/^pass=/ {for (i = 1; i <= NF; i++) {split($i, kv, "="); v[kv[1]] = kv[2]} b += v["bytes"]; s += v["seconds"]} END {if (s > 0) printf "%.1f\n", b / 1048576 / s}'; }
sum_of() { sed -n 's/.*sum=\([0-9a-f]*\).*/\1/p' | tail -1; }

record() {
    echo "$*" >>"$RESULTS"
    [[ $1 == check ]] || log "  $*"
}

# ---- our target
HOST_PID=""
HOST_LOG=""
HOST_PORT=""
# start_host URL|mock PATH [SIZE]: on a reserved port (HOST_PORT), another
# one when the bind fails.
# Extra nuvelka-serve options for the rows that need them.
HOST_ARGS=()
start_host() {
    local url=$1 path=$2 size=${3:-$SIZE} attempt
    for ((attempt = 0; attempt < 5; attempt++)); do
        take_port
        HOST_PORT=$PORT
        HOST_LOG="$WORK/host-$HOST_PORT.log"
        if [[ $HOST_KIND == serve ]]; then
            local args=(--path "$path" --size "$size" --port "$HOST_PORT")
            [[ $url != mock ]] && args+=(--url "$url")
            args+=("${HOST_ARGS[@]}")
            start_bg "$HOST_LOG" env -u NUVELKA_PASSWORD "$BUILD/nuvelka-serve" "${args[@]}"
        else
            start_bg "$HOST_LOG" env -u NUVELKA_PASSWORD "$HELPERS/nuvelka_host" "$url" "$path" "$size" "$HOST_PORT"
        fi
        HOST_PID=$STARTED_PID
        wait_listen "$HOST_PORT" "$HOST_PID" "the host program" "$HOST_LOG" && return 0
        stop_pid "$HOST_PID" TERM 5
        forget_pid "$HOST_PID"
        grep -q "bind failed" "$HOST_LOG" || die "the host program exited before listening: $(tail -5 "$HOST_LOG")"
    done
    die "the host program found no free port"
}

stop_host() {
    stop_pid "$HOST_PID" TERM 60
    forget_pid "$HOST_PID"
    [[ $STOP_RC == 0 ]] || die "the host program exited with $STOP_RC: $(tail -5 "$HOST_LOG")"
}

# ---- tgt
TGT_PID=""
TGT_C=""
TGT_PORT=""
# start_tgt FILE: tgtd serving FILE as LUN 1 on a reserved port (TGT_PORT).
start_tgt() {
    local file=$1 i port
    take_port
    port=$PORT
    TGT_PORT=$port
    for ((i = 0; i < 50; i++)); do
        TGT_C=$((RANDOM % 9000 + 1000))
        timeout 5 tgtadm -C "$TGT_C" --op show --mode system >/dev/null 2>&1 || break
    done
    local logf="$WORK/tgtd.log"
    start_bg "$logf" tgtd -f -C "$TGT_C" --iscsi "portal=127.0.0.1:$port"
    TGT_PID=$STARTED_PID
    TGT_CTL+=("$TGT_C")
    for ((i = 0; i < 200; i++)); do
        timeout 5 tgtadm -C "$TGT_C" --op show --mode system >/dev/null 2>&1 && break
        alive "$TGT_PID" || die "tgtd exited: $(tail -5 "$logf")"
        sleep 0.05
    done
    local t=(timeout 10 tgtadm -C "$TGT_C" --lld iscsi)
    "${t[@]}" --op new --mode target --tid 1 -T "iqn.2026-10.com.belmunta:bench-tgt" >>"$logf" 2>&1 &&
        "${t[@]}" --op new --mode logicalunit --tid 1 --lun 1 -b "$file" >>"$logf" 2>&1 &&
        "${t[@]}" --op bind --mode target --tid 1 -I ALL >>"$logf" 2>&1 || die "tgtadm set-up failed: $(tail -5 "$logf")"
    wait_listen "$port" "$TGT_PID" tgtd "$logf" || die "tgtd exited before listening on $port: $(tail -5 "$logf")"
}

# tgtd ignores SIGTERM and refuses to quit while it has a target.
tgt_quit() {
    local t=(timeout 10 tgtadm -C "$1")
    "${t[@]}" --op update --mode sys --name State -v offline >/dev/null 2>&1 || true
    "${t[@]}" --lld iscsi --op delete --mode target --tid 1 --force >/dev/null 2>&1 || true
    "${t[@]}" --op delete --mode system >/dev/null 2>&1 || true
}

stop_tgt() {
    tgt_quit "$TGT_C"
    stop_pid "$TGT_PID" TERM 10
    forget_pid "$TGT_PID"
    TGT_CTL=()
}

# ---- Apache mod_dav, private config (the same text as the test fixtures)
APACHE_PID=""
APACHE_PORT=""
DOCROOT=""
start_apache() {
    local d="$WORK/apache" mods=/usr/lib/apache2/modules i
    mkdir -p "$d/www" "$d/lock" "$d/run"
    chmod 755 "$d" "$d/www" "$d/lock" "$d/run"
    DOCROOT="$d/www"
    local owner=()
    if [[ $(id -u) == 0 ]]; then
        chown www-data:www-data "$d/www" "$d/lock" || die "cannot chown to www-data"
        owner=("User www-data" "Group www-data")
    fi
    local attempt
    for ((attempt = 0; attempt < 5; attempt++)); do
        take_port
        APACHE_PORT=$PORT
        local token="probe-$RANDOM-$RANDOM-$$"
        echo "$token" >"$DOCROOT/.probe"
        chmod 644 "$DOCROOT/.probe"
        {
            echo "ServerRoot $d"
            echo "ServerName 127.0.0.1"
            echo "Listen 127.0.0.1:$APACHE_PORT"
            echo "PidFile $d/run/httpd.pid"
            echo "DefaultRuntimeDir $d/run"
            echo "ErrorLog $d/error.log"
            echo "LogLevel warn"
            for m in mpm_event authz_core dav dav_fs; do echo "LoadModule ${m}_module $mods/mod_$m.so"; done
            printf '%s\n' "${owner[@]}"
            echo "StartServers 1"
            echo "ServerLimit 4"
            echo "ThreadsPerChild 16"
            echo "MaxRequestWorkers 64"
            echo "KeepAlive On"
            echo "Timeout 60"
            echo "DocumentRoot $DOCROOT"
            echo "DavLockDB $d/lock/DavLock"
            echo "LimitRequestBody 0"
            echo "<Directory $DOCROOT>"
            echo "  Dav On"
            echo "  Options None"
            echo "  AllowOverride None"
            echo "  Require all granted"
            echo "</Directory>"
        } >"$d/httpd.conf"
        start_bg "$d/stdout.log" apache2 -f "$d/httpd.conf" -DFOREGROUND
        APACHE_PID=$STARTED_PID
        for ((i = 0; i < 300; i++)); do
            [[ $(curl -s --max-time 2 "http://127.0.0.1:$APACHE_PORT/.probe" 2>/dev/null) == "$token" ]] && return 0
            alive "$APACHE_PID" || break
            sleep 0.05
        done
        alive "$APACHE_PID" || {
            stop_pid "$APACHE_PID" TERM 5
            forget_pid "$APACHE_PID"
            # Another port when something outside took this one meanwhile.
            grep -qs "Address already in use" "$d/error.log" "$d/stdout.log" && continue
            die "apache2 exited: $(tail -5 "$d/error.log" "$d/stdout.log" 2>/dev/null)"
        }
        die "apache2 did not answer on port $APACHE_PORT"
    done
    die "apache2 found no free port"
}

# A file in the document root that the server may write.
server_file() {
    chmod 644 "$1"
    [[ $(id -u) == 0 ]] && chown www-data:www-data "$1"
    return 0
}

iops() { sed -n 's/^pass=.*iops=\([0-9.]*\).*/\1/p' | tail -1; }
seconds_of() { sed -n 's/^pass=.* seconds=\([0-9.]*\).*/\1/p' | tail -1; }

# row KEY FAMILY UNIT GOAL THREAD_GOAL LABEL: a table row; its baseline is the
# best median among the family's entries ("base FAMILY N VALUE"), "-" for none.
row() { echo "row $*" >>"$RESULTS"; }

# ---- peak threads and RSS of the host process, per row
SAMPLER_PID=""
SAMPLER_OUT=""
# Reads Threads: of /proc/PID/status every 50 ms until PID is gone or OUT.stop
# appears; OUT holds the largest value seen.
# shellcheck disable=SC2317 # run in the background through start_bg
sample_threads() {
    local pid=$1 out=$2 max=0 k v
    while [[ ! -e $out.stop ]]; do
        while read -r k v _; do
            if [[ $k == Threads: ]]; then
                ((v > max)) && max=$v
                break
            fi
        done 2>/dev/null </proc/"$pid"/status || break
        echo "$max" >"$out"
        sleep 0.05
    done
}
# row_begin: sampling of HOST_PID starts; row_end KEY...: it stops, and each
# KEY gets the peak thread count and the host's VmHWM so far.
row_begin() {
    SAMPLER_OUT="$WORK/threads-$HOST_PID"
    rm -f "$SAMPLER_OUT" "$SAMPLER_OUT.stop"
    start_bg "$WORK/sampler.log" sample_threads "$HOST_PID" "$SAMPLER_OUT"
    SAMPLER_PID=$STARTED_PID
}
row_end() {
    local hwm k thr
    hwm=$(vm_hwm_kib "$HOST_PID")
    : >"$SAMPLER_OUT.stop"
    stop_pid "$SAMPLER_PID" TERM 5
    forget_pid "$SAMPLER_PID"
    thr=$(cat "$SAMPLER_OUT" 2>/dev/null || echo 0)
    for k in "$@"; do
        echo "thr $k $thr" >>"$RESULTS"
        echo "mem $k $hwm" >>"$RESULTS"
    done
    rm -f "$SAMPLER_OUT" "$SAMPLER_OUT.stop"
}

# A server file of BYTES holding the pattern of SEED (written straight to Apache).
pattern_file() {
    local name=$1 bytes=$2 seed=$3
    truncate -s "$bytes" "$DOCROOT/$name"
    server_file "$DOCROOT/$name"
    client "$CURL_SEQIO" -u "http://127.0.0.1:$APACHE_PORT/$name" -m put -s "$bytes" -b "${HTTP_MIB}M" -j 8 -P "$seed" >/dev/null
}
# A server file of BYTES with every block already written (zeros), made
# anew for each side of a write row: a PUT into a hole costs the server an
# allocation that a PUT over written blocks does not, so both sides must
# start from the same file.
written_file() {
    rm -f "$DOCROOT/$1"
    dd if=/dev/zero of="$DOCROOT/$1" bs=1M count=$(($2 / 1048576)) status=none
    server_file "$DOCROOT/$1"
}

# base_sweep FAMILY URL MODE BYTES [ARGS...]: the HTTP baseline once per N of
# STREAMS, each a complete run of the same requests; records every N. A
# PUT sweep writes each N into a fresh written_file (the URL's last part).
base_sweep() {
    local fam=$1 url=$2 mode=$3 bytes=$4 n out
    shift 4
    for n in $STREAMS; do
        [[ $mode == put ]] && written_file "${url##*/}" "$bytes"
        out=$(client "$CURL_SEQIO" -u "$url" -m "$mode" -s "$bytes" -b "${HTTP_MIB}M" -j "$n" "$@")
        record base "$fam" "$n" "$(rate <<<"$out")"
    done
}

# Every run writes its own pattern, so a write that did not happen shows.
SEED=100
next_seed() { SEED=$((SEED + 1)); }

# same_file A B KEY: the files that both sides wrote are equal (outside the clock).
same_file() {
    cmp -s "$DOCROOT/$1" "$DOCROOT/$2" || BAD[$3]="the file written through the target differs from the one the PUTs wrote"
}
declare -A BAD=()
checks() {
    local k
    for k in "$@"; do record check "$k" "${BAD[$k]:-ok}"; done
}

# ---- (s) cold sequential reads and writes + SYNC through the delay line
bench_s() {
    local bytes=$((SEQ_MIB * 1048576))
    log "(s) $SEQ_MIB MiB sequential through a delay line of $RTTS ms: target vs the best of $STREAMS curl loops"
    pattern_file seq.img "$bytes" 7
    local rtt i out far iu goal keys=()
    for rtt in $RTTS; do
        goal=0.8
        ((rtt == 0)) && goal=0.6
        row "s${rtt}r1" "sr$rtt" MiB/s "$goal" - "(s) $rtt ms read ${IO_KIB}K QD1"
        row "s${rtt}r8" "sr$rtt" MiB/s "$goal" - "(s) $rtt ms read 1M QD8"
        row "s${rtt}w1" "sw$rtt" MiB/s "$goal" - "(s) $rtt ms write+SYNC ${IO_KIB}K QD1"
        row "s${rtt}w8" "sw$rtt" MiB/s "$goal" - "(s) $rtt ms write+SYNC 1M QD8"
        keys+=("s${rtt}r1" "s${rtt}r8" "s${rtt}w1" "s${rtt}w8")
    done
    for rtt in $RTTS; do
        start_delay "$rtt"
        far="http://127.0.0.1:$DL_PORT"
        for ((i = 1; i <= RUNS; i++)); do
            # Reads: every side checks every byte against the pattern, after its clock.
            base_sweep "sr$rtt" "$far/seq.img" get "$bytes" -V -P 7
            start_host "$far" seq.img "$bytes"
            iu="iscsi://127.0.0.1:$HOST_PORT/$IQN/0"
            row_begin
            out=$(client "$ISCSI_SEQIO" -u "$iu" -m read -s "$bytes" -b "${IO_KIB}K" -V -P 7) || BAD[s${rtt}r1]="read check failed, run $i"
            row_end "s${rtt}r1"
            record ours "s${rtt}r1" "$(rate <<<"$out")"
            stop_host
            start_host "$far" seq.img "$bytes"
            iu="iscsi://127.0.0.1:$HOST_PORT/$IQN/0"
            row_begin
            out=$(client "$ISCSI_QD" -u "$iu" -m read -s "$bytes" -b 1M -q 8 -V -P 7) || BAD[s${rtt}r8]="read check failed, run $i"
            row_end "s${rtt}r8"
            record ours "s${rtt}r8" "$(rate <<<"$out")"
            stop_host
            # Writes: the same pattern on both sides, the files compared after.
            next_seed
            base_sweep "sw$rtt" "$far/put-base.img" put "$bytes" -P "$SEED"
            written_file put-q1.img "$bytes"
            start_host "$far" put-q1.img "$bytes"
            row_begin
            out=$(client "$ISCSI_SEQIO" -u "iscsi://127.0.0.1:$HOST_PORT/$IQN/0" -m write -s "$bytes" -b "${IO_KIB}K" -S -P "$SEED")
            row_end "s${rtt}w1"
            record ours "s${rtt}w1" "$(rate <<<"$out")"
            stop_host
            written_file put-q8.img "$bytes"
            start_host "$far" put-q8.img "$bytes"
            row_begin
            out=$(client "$ISCSI_QD" -u "iscsi://127.0.0.1:$HOST_PORT/$IQN/0" -m write -s "$bytes" -b 1M -q 8 -S -P "$SEED")
            row_end "s${rtt}w8"
            record ours "s${rtt}w8" "$(rate <<<"$out")"
            stop_host
            same_file put-base.img put-q1.img "s${rtt}w1"
            same_file put-base.img put-q8.img "s${rtt}w8"
            log "(s) $rtt ms run $i/$RUNS done"
        done
        stop_delay
    done
    checks "${keys[@]}"
    rm -f "$DOCROOT/seq.img" "$DOCROOT/put-base.img" "$DOCROOT/put-q1.img" "$DOCROOT/put-q8.img"
}

# ---- (r) cold random 4 KiB reads and writes + SYNC at depth 64
bench_r() {
    local bytes=$((RAND_MIB * 1048576)) n=$((RAND_MIB / 2)) q=$RAND_DEPTH
    log "(r) $n random 4 KiB commands, each in another 2 MiB chunk, at depth $q over $RAND_RTTS ms vs $q parallel curl loops"
    pattern_file rand.img "$bytes" 7
    local rtt i out far goal keys=() layout=(-b 4K -r -C -n "$n" -s "$bytes")
    for rtt in $RAND_RTTS; do
        goal=-
        ((rtt == 10)) && goal=0.5
        row "r${rtt}r" "rr$rtt" IOPS "$goal" - "(r) $rtt ms 4K rand read QD$q"
        row "r${rtt}w" "rw$rtt" IOPS 0.3 - "(r) $rtt ms 4K rand write+SYNC QD$q"
        keys+=("r${rtt}r" "r${rtt}w")
    done
    for rtt in $RAND_RTTS; do
        start_delay "$rtt"
        far="http://127.0.0.1:$DL_PORT"
        for ((i = 1; i <= RUNS; i++)); do
            out=$(client "$CURL_SEQIO" -u "$far/rand.img" -m get "${layout[@]}" -j "$q" -V -P 7) || BAD[r${rtt}r]="baseline read check failed, run $i"
            record base "rr$rtt" "$q" "$(iops <<<"$out")"
            start_host "$far" rand.img "$bytes"
            row_begin
            out=$(client "$ISCSI_QD" -u "iscsi://127.0.0.1:$HOST_PORT/$IQN/0" -m read "${layout[@]}" -q "$q" -V -P 7) ||
                BAD[r${rtt}r]="read check failed, run $i"
            row_end "r${rtt}r"
            record ours "r${rtt}r" "$(iops <<<"$out")"
            stop_host
            # Both sides write the same blocks of a new pattern into copies of the file.
            next_seed
            cp "$DOCROOT/rand.img" "$DOCROOT/rand-base.img"
            cp "$DOCROOT/rand.img" "$DOCROOT/rand-ours.img"
            server_file "$DOCROOT/rand-base.img"
            server_file "$DOCROOT/rand-ours.img"
            out=$(client "$CURL_SEQIO" -u "$far/rand-base.img" -m put "${layout[@]}" -j "$q" -P "$SEED")
            record base "rw$rtt" "$q" "$(iops <<<"$out")"
            start_host "$far" rand-ours.img "$bytes"
            row_begin
            out=$(client "$ISCSI_QD" -u "iscsi://127.0.0.1:$HOST_PORT/$IQN/0" -m write "${layout[@]}" -q "$q" -S -P "$SEED")
            row_end "r${rtt}w"
            record ours "r${rtt}w" "$(iops <<<"$out")"
            stop_host
            same_file rand-base.img rand-ours.img "r${rtt}w"
            log "(r) $rtt ms run $i/$RUNS done"
        done
        stop_delay
    done
    checks "${keys[@]}"
    rm -f "$DOCROOT/rand.img" "$DOCROOT/rand-base.img" "$DOCROOT/rand-ours.img"
}

# ---- (m) 1 MiB writes + SYNC from 4 connections at depth 32 each, default cache
bench_m() {
    local bytes=$((MEM_MIB * 1048576)) part=$((MEM_MIB * 1048576 / MEM_CONNS))
    log "(m) $MEM_MIB MiB of 1 MiB writes + SYNC from $MEM_CONNS connections at depth $MEM_DEPTH, $MEM_RTT ms line"
    row m mw MiB/s - 24 "(m) $MEM_RTT ms write+SYNC 1M ${MEM_CONNS}xQD$MEM_DEPTH"
    start_delay "$MEM_RTT"
    local far="http://127.0.0.1:$DL_PORT" i c start pids=() rc worst s
    for ((i = 1; i <= RUNS; i++)); do
        next_seed
        base_sweep mw "$far/mem-base.img" put "$bytes" -P "$SEED"
        written_file mem-ours.img "$bytes"
        start_host "$far" mem-ours.img "$bytes"
        row_begin
        # Each client logs in, then all begin together; the row's time is the slowest one's.
        start=$(awk -v t="$(date +%s.%N)" 'BEGIN {printf "%.3f", t + 2}')
        pids=()
        for ((c = 0; c < MEM_CONNS; c++)); do
            start_bg "$WORK/m-$c.log" timeout "$STEP_TIMEOUT" "$ISCSI_QD" -u "iscsi://127.0.0.1:$HOST_PORT/$IQN/0" \
                -m write -o $((c * part)) -s "$part" -b 1M -q "$MEM_DEPTH" -S -P "$SEED" -T "$start"
            pids+=("$STARTED_PID")
        done
        worst=0
        for c in "${!pids[@]}"; do
            rc=0
            wait "${pids[$c]}" || rc=$?
            forget_pid "${pids[$c]}"
            ((rc == 0)) || die "client $c of (m) failed (rc $rc): $(tail -3 "$WORK/m-$c.log")"
            s=$(seconds_of <"$WORK/m-$c.log")
            worst=$(awk -v a="$worst" -v b="$s" 'BEGIN {print (b > a ? b : a)}')
        done
        row_end m
        record ours m "$(awk -v b="$bytes" -v s="$worst" 'BEGIN {printf "%.1f", b / 1048576 / s}')"
        stop_host
        same_file mem-base.img mem-ours.img m
        log "(m) run $i/$RUNS done"
    done
    stop_delay
    checks m
    rm -f "$DOCROOT/mem-base.img" "$DOCROOT/mem-ours.img"
}

# ---- (a) warm-cache reads: our target (mock mode) vs tgt on tmpfs
bench_a() {
    log "(a) warm reads of $IO_KIB KiB at QD1 over $WARM_MIB MiB, $WARM_PASSES passes per run"
    mkdir -p "$WORK/a"
    head -c "$SIZE" /dev/urandom >"$WORK/a/tgt.img"
    cp "$WORK/a/tgt.img" "$WORK/a/mock.img"
    local tport oport
    start_tgt "$WORK/a/tgt.img"
    tport=$TGT_PORT
    start_host mock "$WORK/a/mock.img"
    oport=$HOST_PORT
    row a a MiB/s 3.98 - "(a) warm read ${IO_KIB}K QD1"
    row_begin
    local turl="iscsi://127.0.0.1:$tport/iqn.2026-10.com.belmunta:bench-tgt/1"
    local ourl="iscsi://127.0.0.1:$oport/$IQN/0"
    local io=(-m read -s "${WARM_MIB}M" -b "${IO_KIB}K")
    local ts os
    ts=$(client "$ISCSI_SEQIO" -u "$turl" "${io[@]}" -w 1 -p 0 -c | sum_of)
    os=$(client "$ISCSI_SEQIO" -u "$ourl" "${io[@]}" -w 1 -p 0 -c | sum_of)
    if [[ $ts == "$os" ]]; then record check a ok; else record check a "MISMATCH tgt=$ts ours=$os"; fi
    local i out
    for ((i = 1; i <= RUNS; i++)); do
        out=$(client "$ISCSI_SEQIO" -u "$turl" "${io[@]}" -p "$WARM_PASSES")
        record base a tgt "$(rate <<<"$out")"
        out=$(client "$ISCSI_SEQIO" -u "$ourl" "${io[@]}" -p "$WARM_PASSES")
        record ours a "$(rate <<<"$out")"
        log "(a) run $i/$RUNS done"
    done
    row_end a
    stop_host
    stop_tgt
    rm -rf "$WORK/a"
}


# ---- the delay line: every byte held RTT/2 ms in each direction
DL_PID=""
DL_PORT=""
DL_COUNT=0
# start_delay RTT_MS [STALL_S [TEXT]]: each line its own log, whose port line
# is read; with TEXT the stall takes the first request that contains it
start_delay() {
    DL_COUNT=$((DL_COUNT + 1))
    local rtt=$1 logf="$WORK/delay-$DL_COUNT.log" i
    start_bg "$logf" "$DELAY_LINE" -t "$APACHE_PORT" -d "$(awk -v r="$rtt" 'BEGIN {print r / 2}')" -S "${2:-$STALL_S}" \
        ${3:+-M "$3"}
    DL_PID=$STARTED_PID
    for ((i = 0; i < 100; i++)); do
        DL_PORT=$(sed -n 's/^port=//p' "$logf")
        [[ -n $DL_PORT ]] && return 0
        alive "$DL_PID" || die "delay_line exited: $(tail -5 "$logf")"
        sleep 0.05
    done
    die "delay_line did not start"
}
stop_delay() {
    stop_pid "$DL_PID" TERM 10
    forget_pid "$DL_PID"
}


# ---- (g) warm reads and writes at depth 8 and 32: our target (mock) vs tgt
# record_side KEY base|ours VALUE: tgt is the baseline of (g)'s rows.
record_side() {
    if [[ $2 == base ]]; then record base "$1" tgt "$3"; else record ours "$1" "$3"; fi
}
bench_g() {
    log "(g) warm 256 KiB and 1 MiB I/O at depth 8 and 32 over $WARM_MIB MiB vs tgt"
    mkdir -p "$WORK/g"
    head -c "$SIZE" /dev/zero >"$WORK/g/tgt.img"
    cp "$WORK/g/tgt.img" "$WORK/g/mock.img"
    local tport oport
    start_tgt "$WORK/g/tgt.img"
    tport=$TGT_PORT
    start_host mock "$WORK/g/mock.img"
    oport=$HOST_PORT
    local turl="iscsi://127.0.0.1:$tport/iqn.2026-10.com.belmunta:bench-tgt/1"
    local ourl="iscsi://127.0.0.1:$oport/$IQN/0"
    local ok=ok b q i out side url
    for b in 256K 1M; do
        for q in 8 32; do
            row "gr$b$q" "gr$b$q" MiB/s 1.0 - "(g) warm read $b QD$q"
            row "gw$b$q" "gw$b$q" MiB/s 1.0 - "(g) warm write $b QD$q"
            row_begin
            for ((i = 1; i <= RUNS; i++)); do
                for side in base ours; do
                    [[ $side == base ]] && url=$turl || url=$ourl
                    out=$(client "$ISCSI_QD" -u "$url" -m write -s "${WARM_MIB}M" -b "$b" -q "$q" -P $((30 + i)) -w 1 -p 2) ||
                        ok="write failed ($side, $b, depth $q)"
                    record_side "gw$b$q" "$side" "$(rate <<<"$out")"
                    out=$(client "$ISCSI_QD" -u "$url" -m read -s "${WARM_MIB}M" -b "$b" -q "$q" -V -P $((30 + i)) -w 1 -p 2) ||
                        ok="read check failed ($side, $b, depth $q)"
                    record_side "gr$b$q" "$side" "$(rate <<<"$out")"
                done
            done
            row_end "gr$b$q" "gw$b$q"
            log "(g) $b depth $q done"
        done
    done
    for b in 256K 1M; do for q in 8 32; do record check "gr$b$q" "$ok"; record check "gw$b$q" "$ok"; done; done
    stop_host
    stop_tgt
    rm -rf "$WORK/g"
}


# ---- (h) NOP-In delay while the server stalls a request
bench_h() {
    log "(h) NOP-Out round trips while the server stalls a GET for ${STALL_S}s"
    head -c "$SIZE" /dev/urandom >"$DOCROOT/stall.img"
    server_file "$DOCROOT/stall.img"
    # The stall takes the read of the disk's 64 MiB, nothing else.
    start_delay 0 "$STALL_S" "bytes=67108864-"
    local port out
    # A stall longer than the default retry window: commands wait it out.
    HOST_ARGS=(--retry-window $((STALL_S + 30)))
    start_host "http://127.0.0.1:$DL_PORT" stall.img
    port=$HOST_PORT
    echo "nopgoal h 100 (h) NOP-In delay, GET stalled" >>"$RESULTS"
    row_begin
    kill -USR1 "$DL_PID"
    out=$(STEP_TIMEOUT=$((STALL_S + 60)) client "$ISCSI_QD" -u "iscsi://127.0.0.1:$port/$IQN/0" -m nop -b 256K -o 64M \
        -t $((STALL_S + 5))) || true
    log "  $out"
    record nop h "$(sed -n 's/.*max_ms=\([0-9.]*\).*/\1/p' <<<"$out")"
    local ok=ok
    [[ $out == *read_done=yes* ]] || ok="the stalled read did not complete"
    row_end h
    stop_host
    stop_delay
    # qemu as a VM's disk: while a read waits for the stalled GET, a write
    # and a flush issued after it complete, qemu's own NOP-Outs are answered
    # throughout (it reconnects after three unanswered ones), and the read
    # completes once the server answers.
    if command -v qemu-io >/dev/null; then
        log "(h) qemu-io: a read held by a stalled GET for ${QEMU_STALL_S}s, a write and a flush meanwhile"
        # The held read is at 16 MiB, where qemu's own reads at its start
        # do not reach: the stall takes it and nothing else.
        start_delay 0 "$QEMU_STALL_S" "bytes=16777216-"
        HOST_ARGS=(--retry-window $((QEMU_STALL_S + 30)))
        start_host "http://127.0.0.1:$DL_PORT" stall.img
        kill -USR1 "$DL_PID"
        local t0 t1 rc=0 order bad=""
        t0=$(date +%s)
        out=$(timeout --foreground $((QEMU_STALL_S + 60)) qemu-io -f raw -c 'aio_read 16M 64k' -c 'write -P 0xab 4M 64k' \
            -c flush -c 'read -P 0xab 4M 64k' "iscsi://127.0.0.1:$HOST_PORT/$IQN/0" 2>&1) || rc=$?
        t1=$(date +%s)
        log "  qemu-io took $((t1 - t0)) s: $(tr '\n' ' ' <<<"$out")"
        # In order: the write, the read back, then the held read.
        order=$(sed -n 's/^\(wrote\|read\) [0-9]*\/[0-9]* bytes at offset \([0-9]*\)$/\1@\2/p' <<<"$out" | tr '\n' ' ')
        if ((rc != 0)); then
            bad="qemu-io failed (rc $rc)"
        elif [[ $out == *[Rr]econnect* ]]; then
            bad="qemu-io reconnected"
        elif [[ $order != "wrote@4194304 read@4194304 read@16777216 " ]]; then
            bad="qemu-io did not finish the write and flush before the held read: $order"
        elif ((t1 - t0 < QEMU_STALL_S - 1)); then
            bad="the GET was not held (qemu-io took $((t1 - t0)) s)"
        fi
        if [[ -n $bad && $ok == ok ]]; then ok=$bad; fi
        stop_host
        stop_delay
    else
        log "(h) qemu-io is not installed (scripts/install-deps bench installs it): its part is left out"
    fi
    HOST_ARGS=()
    record check h "$ok"
    rm -f "$DOCROOT/stall.img"
}


machine() {
    local cpu mem
    cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
    mem=$(awk '/^MemTotal:/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
    echo "machine: $(nproc) CPUs, $cpu, $mem RAM; $(uname -sr)"
}


[[ $ONLY == *a* ]] && bench_a
[[ $ONLY == *g* ]] && bench_g
if [[ $ONLY == *[srmh]* ]]; then
    start_apache
    [[ $ONLY == *s* ]] && bench_s
    [[ $ONLY == *r* ]] && bench_r
    [[ $ONLY == *m* ]] && bench_m
    [[ $ONLY == *h* ]] && bench_h
    stop_pid "$APACHE_PID" TERM 15
    forget_pid "$APACHE_PID"
fi

echo
machine
echo "source: $(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo unknown), Release build, host program: $HOST_KIND"
echo "settings: BENCH_RUNS=$RUNS BENCH_ONLY=$ONLY BENCH_RTTS=\"$RTTS\" BENCH_RAND_RTTS=\"$RAND_RTTS\" BENCH_SEQ_MIB=$SEQ_MIB BENCH_RAND_MIB=$RAND_MIB BENCH_MEM_MIB=$MEM_MIB BENCH_STREAMS=\"$STREAMS\""
rc=0
python3 "$BENCH/report.py" "$RESULTS" "$RUNS" || rc=$?
echo "elapsed: $((SECONDS / 60)) min $((SECONDS % 60)) s"
exit "$rc"
