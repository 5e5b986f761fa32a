# Sourced by the bench scripts (they define die first).
# Ports for the servers started here, taken the way the tests take theirs:
# below the kernel's ephemeral range (no client connection is ever given
# one), free when taken, and reserved through an flock'ed file under
# /tmp/nuvelka-test-ports/ (shared with the tests) until this script exits,
# so that no parallel test or bench takes the same one. Sets PORT.
PORT_LOCK_DIR=/tmp/nuvelka-test-ports
take_port() {
    local lo=32768 hi=60999 first last span start i p fd
    read -r lo hi </proc/sys/net/ipv4/ip_local_port_range || true
    if ((lo - 10000 >= 1000)); then
        first=10000 last=$((lo - 1))
    elif ((65535 - hi >= 1000)); then
        first=$((hi + 1)) last=65535
    else
        first=1024 last=$((lo > 1025 ? lo - 1 : 1024))
    fi
    span=$((last - first + 1))
    mkdir -p "$PORT_LOCK_DIR" && chmod 1777 "$PORT_LOCK_DIR" 2>/dev/null || true
    start=$((((RANDOM << 15) | RANDOM) % span))
    for ((i = 0; i < span; i++)); do
        p=$((first + (start + i) % span))
        [[ -e $PORT_LOCK_DIR/$p ]] || : >>"$PORT_LOCK_DIR/$p" 2>/dev/null || continue
        exec {fd}<"$PORT_LOCK_DIR/$p" || continue
        # Free means bindable without SO_REUSEADDR: nothing bound, nothing in TIME_WAIT.
        if flock -n "$fd" && python3 -c 'import socket, sys; socket.socket().bind(("127.0.0.1", int(sys.argv[1])))' "$p" 2>/dev/null; then
            PORT=$p
            return 0
        fi
        exec {fd}<&-
    done
    die "no free port in $first-$last"
}

listening() { [[ -n $(ss -Hltn "sport = :$1" 2>/dev/null) ]]; }
