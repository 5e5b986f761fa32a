#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz and runs each of them for a bounded
# time, all at once. Fails when any target finds a crash, a leak, a timeout or
# a broken invariant; the inputs that did it stay in build/fuzz/artifacts.
#   fuzz/run.sh [seconds per target, default 60]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
out="$root/build/fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DNUVELKA_FUZZ=ON -DBUILD_TESTING=OFF -DNUVELKA_SANITIZE=address,undefined \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$out" --target fuzz -j "$(nproc)"

# target:max_len. The connection stream needs room for a PDU with 64 KiB of
# immediate data; the text parsers take short texts.
targets=(
  fuzz_conn_stream:70000
  fuzz_login_keys:4096
  fuzz_connect_options:4096
  fuzz_hdr_add_extra:2048
  fuzz_content_range:256
  fuzz_propfind_scan:16384
  fuzz_fake_range:256
)

mkdir -p "$out/artifacts" "$out/logs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

names=()
pids=()
for entry in "${targets[@]}"; do
  t=${entry%%:*}
  len=${entry##*:}
  # New inputs go to the build tree's corpus; the committed seeds are only read.
  mkdir -p "$out/corpus/$t"
  "$out/fuzz/$t" -max_total_time="$secs" -max_len="$len" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" \
    "$out/corpus/$t" "$root/fuzz/corpus/$t" >"$out/logs/$t.log" 2>&1 &
  names+=("$t")
  pids+=($!)
done

failed=0
for i in "${!names[@]}"; do
  t=${names[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz: $t ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$t.log" | grep -o '[0-9]*$') runs)"
  else
    failed=1
    echo "fuzz: $t FAILED; log $out/logs/$t.log, inputs in $out/artifacts:"
    tail -n 60 "$out/logs/$t.log"
  fi
done
exit $failed
