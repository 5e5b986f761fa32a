#!/usr/bin/env bash
# Side-by-side benchmarks of the library's iSCSI target, all on this machine:
#  (a) warm-cache 256 KiB reads at QD1: our target vs tgt on a tmpfs file
#  (b) cold 256 MiB sequential read through our target from Apache mod_dav
#      vs a serial loop of 2 MiB ranged GETs with libcurl
#  (c) 256 MiB sequential write + SYNCHRONIZE CACHE through our target to
#      Apache vs a serial loop of 2 MiB partial PUTs with libcurl
#  (d) peak resident memory (VmHWM) of the host process during (b) and (c)
#  (e) through a delay line (10 and 50 ms round trip) to Apache: cold
#      sequential read and write of 512 MiB vs 8 parallel 2 MiB GET / PUT
#      streams through the same line
#  (f) cold 4 KiB random reads and writes at queue depth 1 and 16 over 10 ms
#  (g) warm 256 KiB and 1 MiB reads and writes at depth 8 and 32 vs tgt
#  (h) NOP-In delay while the server stalls one request for 40 s
# Every number is the median of BENCH_RUNS runs. See bench/README.md.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH="$ROOT/bench"
BUILD="$ROOT/build/bench"
HELPERS="$BUILD/helpers"

RUNS=${BENCH_RUNS:-5}
SIZE_MIB=${BENCH_SIZE_MIB:-256}        # disk size and bytes moved in (b), (c)
WARM_MIB=${BENCH_WARM_MIB:-128}        # region read in (a); must fit the 256 MiB cache
WARM_PASSES=${BENCH_WARM_PASSES:-4}    # passes over that region per run of (a)
IO_KIB=${BENCH_IO_KIB:-256}            # bytes per SCSI command
HTTP_MIB=2                             # bytes per HTTP request of the baseline
HOST_KIND=${BENCH_HOST:-auto}          # auto | serve | own
ONLY=${BENCH_ONLY:-abcefgh}            # which of a, b, c, e, f, g, h to run
FAR_MIB=${BENCH_FAR_MIB:-512}          # bytes moved in (e), and the disk of (e), (f)
FAR_RTTS=${BENCH_FAR_RTTS:-"10 50"}    # round trips of the delay line in (e), ms
FAR_STREAMS=8                          # parallel curl streams of the (e) baseline
STALL_S=40                             # how long the server stalls in (h)
QEMU_STALL_S=30                        # the same for qemu-io in (h)
STEP_TIMEOUT=${BENCH_STEP_TIMEOUT:-60}  # seconds per client run
TMP_PARENT=${BENCH_TMP:-/dev/shm}
IQN="iqn.2026-10.com.belmunta:nuvelka"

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
    cmake --build "$BUILD" -j "$(nproc)" >"$BUILD.build.log" 2>&1 || die "build failed: see $BUILD.build.log"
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
start_host() {
    local url=$1 path=$2 size=${3:-$SIZE} attempt
    for ((attempt = 0; attempt < 5; attempt++)); do
        take_port
        HOST_PORT=$PORT
        HOST_LOG="$WORK/host-$HOST_PORT.log"
        if [[ $HOST_KIND == serve ]]; then
            local args=(--path "$path" --size "$size" --port "$HOST_PORT")
            [[ $url != mock ]] && args+=(--url "$url")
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
        record a base "$(rate <<<"$out")"
        out=$(client "$ISCSI_SEQIO" -u "$ourl" "${io[@]}" -p "$WARM_PASSES")
        record a ours "$(rate <<<"$out")"
        log "(a) run $i/$RUNS done"
    done
    stop_host
    stop_tgt
    rm -rf "$WORK/a"
}

# ---- (b) cold reads through our target vs ranged GETs
bench_b() {
    log "(b) cold read of $SIZE_MIB MiB: target from Apache vs ${HTTP_MIB} MiB ranged GETs"
    head -c "$SIZE" /dev/urandom >"$DOCROOT/read.img"
    server_file "$DOCROOT/read.img"
    local url="http://127.0.0.1:$APACHE_PORT"
    local get=("$CURL_SEQIO" -u "$url/read.img" -m get -s "$SIZE" -b "${HTTP_MIB}M" -c)
    local ref
    ref=$(client "${get[@]}" -w 1 -p 0 | sum_of) # brings the file into the server's page cache
    local i port out ok=ok
    for ((i = 1; i <= RUNS; i++)); do
        out=$(client "${get[@]}" -p 1)
        record b base "$(rate <<<"$out")"
        [[ $(sum_of <<<"$out") == "$ref" ]] || ok="MISMATCH in baseline run $i"
        start_host "$url" read.img
        port=$HOST_PORT
        out=$(client "$ISCSI_SEQIO" -u "iscsi://127.0.0.1:$port/$IQN/0" -m read -s "$SIZE" -b "${IO_KIB}K" -p 1 -c)
        record b ours "$(rate <<<"$out")"
        [[ $(sum_of <<<"$out") == "$ref" ]] || ok="MISMATCH in target run $i"
        record mem b "$(vm_hwm_kib "$HOST_PID")"
        stop_host
        log "(b) run $i/$RUNS done"
    done
    record check b "$ok"
}

# ---- (c) writes + SYNCHRONIZE CACHE through our target vs partial PUTs
bench_c() {
    log "(c) write of $SIZE_MIB MiB + SYNCHRONIZE CACHE: target to Apache vs ${HTTP_MIB} MiB partial PUTs"
    local f
    for f in put-base.img put-ours.img; do
        head -c "$SIZE" /dev/zero >"$DOCROOT/$f"
        server_file "$DOCROOT/$f"
    done
    local url="http://127.0.0.1:$APACHE_PORT"
    local i port out
    for ((i = 1; i <= RUNS; i++)); do
        # A new pattern each run, the same one on both sides.
        out=$(client "$CURL_SEQIO" -u "$url/put-base.img" -m put -s "$SIZE" -b "${HTTP_MIB}M" -P "$i")
        record c base "$(rate <<<"$out")"
        start_host "$url" put-ours.img
        port=$HOST_PORT
        out=$(client "$ISCSI_SEQIO" -u "iscsi://127.0.0.1:$port/$IQN/0" -m write -s "$SIZE" -b "${IO_KIB}K" -S -P "$i")
        record c ours "$(rate <<<"$out")"
        record mem c "$(vm_hwm_kib "$HOST_PID")"
        stop_host
        log "(c) run $i/$RUNS done"
    done
    if cmp -s "$DOCROOT/put-base.img" "$DOCROOT/put-ours.img"; then
        record check c ok
    else
        record check c "MISMATCH: the server file differs from what the baseline wrote"
    fi
}

# ---- the delay line: every byte held RTT/2 ms in each direction
DL_PID=""
DL_PORT=""
DL_COUNT=0
# start_delay RTT_MS [STALL_S]; each line its own log, whose port line is read
start_delay() {
    DL_COUNT=$((DL_COUNT + 1))
    local rtt=$1 logf="$WORK/delay-$DL_COUNT.log" i
    start_bg "$logf" "$DELAY_LINE" -t "$APACHE_PORT" -d "$(awk -v r="$rtt" 'BEGIN {print r / 2}')" -S "${2:-$STALL_S}"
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

FAR=$((FAR_MIB * 1048576))

# ---- (e) cold sequential read and write through the delay line
bench_e() {
    log "(e) $FAR_MIB MiB through a delay line of $FAR_RTTS ms: target vs $FAR_STREAMS parallel ${HTTP_MIB} MiB streams"
    head -c "$FAR" /dev/urandom >"$DOCROOT/far.img"
    server_file "$DOCROOT/far.img"
    local f
    for f in far-base.img far-ours.img; do
        head -c "$FAR" /dev/zero >"$DOCROOT/$f"
        server_file "$DOCROOT/$f"
    done
    local direct="http://127.0.0.1:$APACHE_PORT"
    local ref pref
    ref=$(client "$CURL_SEQIO" -u "$direct/far.img" -m get -s "$FAR" -b "${HTTP_MIB}M" -c -w 1 -p 0 | sum_of)
    pref=$(client "$CURL_SEQIO" -u "$direct/far.img" -m get -s "$FAR" -b "${HTTP_MIB}M" -c -j "$FAR_STREAMS" -p 1 | sum_of)
    # The line itself, without delay, must carry far more than any figure below.
    start_delay 0
    local out
    out=$(client "$CURL_SEQIO" -u "http://127.0.0.1:$DL_PORT/far.img" -m get -s "$FAR" -b "${HTTP_MIB}M" -j "$FAR_STREAMS")
    record line capacity "$(rate <<<"$out")"
    stop_delay
    local rtt i port ok=ok okq=ok
    for rtt in $FAR_RTTS; do
        start_delay "$rtt"
        local far="http://127.0.0.1:$DL_PORT"
        for ((i = 1; i <= RUNS; i++)); do
            out=$(client "$CURL_SEQIO" -u "$far/far.img" -m get -s "$FAR" -b "${HTTP_MIB}M" -c -j "$FAR_STREAMS")
            record "e${rtt}r" base "$(rate <<<"$out")"
            record "e${rtt}r8" base "$(rate <<<"$out")"
            [[ $(sum_of <<<"$out") == "$pref" ]] || ok="MISMATCH in baseline read, $rtt ms run $i"
            start_host "$far" far.img "$FAR"
            port=$HOST_PORT
            out=$(client "$ISCSI_SEQIO" -u "iscsi://127.0.0.1:$port/$IQN/0" -m read -s "$FAR" -b "${IO_KIB}K" -p 1 -c)
            record "e${rtt}r" ours "$(rate <<<"$out")"
            [[ $(sum_of <<<"$out") == "$ref" ]] || ok="MISMATCH in target read, $rtt ms run $i"
            record mem e "$(vm_hwm_kib "$HOST_PID")"
            stop_host
            out=$(client "$CURL_SEQIO" -u "$far/far-base.img" -m put -s "$FAR" -b "${HTTP_MIB}M" -j "$FAR_STREAMS" -P "$i")
            record "e${rtt}w" base "$(rate <<<"$out")"
            record "e${rtt}w8" base "$(rate <<<"$out")"
            start_host "$far" far-ours.img "$FAR"
            port=$HOST_PORT
            out=$(client "$ISCSI_SEQIO" -u "iscsi://127.0.0.1:$port/$IQN/0" -m write -s "$FAR" -b "${IO_KIB}K" -S -P "$i")
            record "e${rtt}w" ours "$(rate <<<"$out")"
            record mem e "$(vm_hwm_kib "$HOST_PID")"
            stop_host
            cmp -s "$DOCROOT/far-base.img" "$DOCROOT/far-ours.img" || ok="MISMATCH in written file, $rtt ms run $i"
            # The same with $FAR_STREAMS commands in flight, as a kernel
            # initiator or a VM keeps them for sequential I/O: a write, then
            # a cold read of what it wrote, checked block by block.
            start_host "$far" far-ours.img "$FAR"
            port=$HOST_PORT
            out=$(client "$ISCSI_QD" -u "iscsi://127.0.0.1:$port/$IQN/0" -m write -s "$FAR" -b "${IO_KIB}K" -q "$FAR_STREAMS" -S -P $((40 + i)))
            record "e${rtt}w8" ours "$(rate <<<"$out")"
            record mem e "$(vm_hwm_kib "$HOST_PID")"
            stop_host
            start_host "$far" far-ours.img "$FAR"
            port=$HOST_PORT
            out=$(client "$ISCSI_QD" -u "iscsi://127.0.0.1:$port/$IQN/0" -m read -s "$FAR" -b "${IO_KIB}K" -q "$FAR_STREAMS" -V -P $((40 + i))) ||
                okq="MISMATCH in the depth-$FAR_STREAMS read back, $rtt ms run $i"
            record "e${rtt}r8" ours "$(rate <<<"$out")"
            record mem e "$(vm_hwm_kib "$HOST_PID")"
            stop_host
            log "(e) $rtt ms run $i/$RUNS done"
        done
        stop_delay
    done
    for rtt in $FAR_RTTS; do
        record check "e${rtt}r" "$ok"
        record check "e${rtt}w" "$ok"
        record check "e${rtt}r8" "$okq"
        record check "e${rtt}w8" "$okq"
    done
    rm -f "$DOCROOT/far-base.img" "$DOCROOT/far-ours.img"
}

# ---- (f) cold 4 KiB random reads and writes over 10 ms, depth 1 and 16
bench_f() {
    local counts=(100 $((FAR / 2097152))) n
    log "(f) cold 4 KiB random I/O over a 10 ms line, depth 1 and 16, each command in another chunk"
    head -c "$FAR" /dev/zero >"$DOCROOT/rand.img"
    server_file "$DOCROOT/rand.img"
    local direct="http://127.0.0.1:$APACHE_PORT"
    # The file holds the pattern with seed 7 at every offset, so that any read can be checked.
    client "$CURL_SEQIO" -u "$direct/rand.img" -m put -s "$FAR" -b "${HTTP_MIB}M" -P 7 >/dev/null
    cp "$DOCROOT/rand.img" "$WORK/rand.orig"
    start_delay 10
    local far="http://127.0.0.1:$DL_PORT" i port out ok=ok q k
    for ((i = 1; i <= RUNS; i++)); do
        for k in 0 1; do
            q=$((k == 0 ? 1 : 16))
            n=${counts[$k]}
            start_host "$far" rand.img "$FAR"
            port=$HOST_PORT
            out=$(client "$ISCSI_QD" -u "iscsi://127.0.0.1:$port/$IQN/0" -m read -s "$FAR" -b 4K -q "$q" -n "$n" -r -C -V -P 7) ||
                ok="read check failed"
            record "fr$q" ours "$(sed -n 's/.*iops=\([0-9.]*\).*/\1/p' <<<"$out")"
            stop_host
            # Writes go to a copy of the same file; a cold reader checks them after.
            cp "$WORK/rand.orig" "$DOCROOT/rand-w.img"
            server_file "$DOCROOT/rand-w.img"
            start_host "$far" rand-w.img "$FAR"
            port=$HOST_PORT
            out=$(client "$ISCSI_QD" -u "iscsi://127.0.0.1:$port/$IQN/0" -m write -s "$FAR" -b 4K -q "$q" -n "$n" -r -C -S -P $((20 + i)))
            record "fw$q" ours "$(sed -n 's/.*iops=\([0-9.]*\).*/\1/p' <<<"$out")"
            stop_host
            start_host "$direct" rand-w.img "$FAR"
            port=$HOST_PORT
            client "$ISCSI_QD" -u "iscsi://127.0.0.1:$port/$IQN/0" -m read -s "$FAR" -b 4K -q 16 -n "$n" -r -C -V -P $((20 + i)) >/dev/null ||
                ok="write check failed"
            stop_host
        done
        log "(f) run $i/$RUNS done"
    done
    stop_delay
    record check fr16 "$ok"
    record check fw16 "$ok"
    rm -f "$DOCROOT/rand.img" "$DOCROOT/rand-w.img" "$WORK/rand.orig"
}

# ---- (g) warm reads and writes at depth 8 and 32: our target (mock) vs tgt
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
            for ((i = 1; i <= RUNS; i++)); do
                for side in base ours; do
                    [[ $side == base ]] && url=$turl || url=$ourl
                    out=$(client "$ISCSI_QD" -u "$url" -m write -s "${WARM_MIB}M" -b "$b" -q "$q" -P $((30 + i)) -w 1 -p 2) ||
                        ok="write failed ($side, $b, depth $q)"
                    record "gw$b$q" "$side" "$(rate <<<"$out")"
                    out=$(client "$ISCSI_QD" -u "$url" -m read -s "${WARM_MIB}M" -b "$b" -q "$q" -V -P $((30 + i)) -w 1 -p 2) ||
                        ok="read check failed ($side, $b, depth $q)"
                    record "gr$b$q" "$side" "$(rate <<<"$out")"
                done
            done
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
    start_delay 0
    local port out
    start_host "http://127.0.0.1:$DL_PORT" stall.img
    port=$HOST_PORT
    kill -USR1 "$DL_PID"
    out=$(STEP_TIMEOUT=$((STALL_S + 60)) client "$ISCSI_QD" -u "iscsi://127.0.0.1:$port/$IQN/0" -m nop -b 256K -o 64M \
        -t $((STALL_S + 5))) || true
    log "  $out"
    record h ours "$(sed -n 's/.*max_ms=\([0-9.]*\).*/\1/p' <<<"$out")"
    local ok=ok
    [[ $out == *read_done=yes* ]] || ok="the stalled read did not complete"
    stop_host
    stop_delay
    # qemu as a VM's disk: while a read waits for the stalled GET, a write
    # and a flush issued after it complete, qemu's own NOP-Outs are answered
    # throughout (it reconnects after three unanswered ones), and the read
    # completes once the server answers.
    if command -v qemu-io >/dev/null; then
        log "(h) qemu-io: a read held by a stalled GET for ${QEMU_STALL_S}s, a write and a flush meanwhile"
        start_delay 0 "$QEMU_STALL_S"
        start_host "http://127.0.0.1:$DL_PORT" stall.img
        kill -USR1 "$DL_PID"
        local t0 t1 rc=0 order bad=""
        t0=$(date +%s)
        out=$(timeout --foreground $((QEMU_STALL_S + 60)) qemu-io -f raw -c 'aio_read 0 64k' -c 'write -P 0xab 4M 64k' \
            -c flush -c 'read -P 0xab 4M 64k' "iscsi://127.0.0.1:$HOST_PORT/$IQN/0" 2>&1) || rc=$?
        t1=$(date +%s)
        log "  qemu-io took $((t1 - t0)) s: $(tr '\n' ' ' <<<"$out")"
        # In order: the write, the read back, then the held read.
        order=$(sed -n 's/^\(wrote\|read\) [0-9]*\/[0-9]* bytes at offset \([0-9]*\)$/\1@\2/p' <<<"$out" | tr '\n' ' ')
        if ((rc != 0)); then
            bad="qemu-io failed (rc $rc)"
        elif [[ $out == *[Rr]econnect* ]]; then
            bad="qemu-io reconnected"
        elif [[ $order != "wrote@4194304 read@4194304 read@0 " ]]; then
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
if [[ $ONLY == *[bcefh]* ]]; then
    start_apache
    [[ $ONLY == *b* ]] && bench_b
    [[ $ONLY == *c* ]] && bench_c
    [[ $ONLY == *e* ]] && bench_e
    [[ $ONLY == *f* ]] && bench_f
    [[ $ONLY == *h* ]] && bench_h
    stop_pid "$APACHE_PID" TERM 15
    forget_pid "$APACHE_PID"
fi

echo
machine
echo "source: $(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo unknown), Release build, host program: $HOST_KIND"
python3 "$BENCH/report.py" "$RESULTS" "$RUNS"
