#!/usr/bin/env bash
# Builds the libFuzzer target for the Python-free searches (address and
# undefined-behaviour sanitizers on) and runs it for SECONDS seconds.
#
#   tools/fuzz/run.sh SECONDS [JOBS]
#
# JOBS fuzzing processes (default 2) share one corpus under build/fuzz/corpus,
# kept between runs. Crash inputs land in build/fuzz/ as crash-*; replay one
# with build/fuzz/search_fuzz FILE. clang comes from Debian's packages and is
# installed when missing.
set -euo pipefail
seconds=${1:?usage: tools/fuzz/run.sh SECONDS [JOBS]}
jobs=${2:-2}
cd "$(dirname "$0")/../.."
repo=$(pwd)
out="$repo/build/fuzz"
mkdir -p "$out/corpus"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "== installing clang =="
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null
fi

# The searches' sources: those of the genograph_search library in CMakeLists.txt.
mapfile -t sources < <(sed -n '/^add_library(genograph_\(core\|search\)/,/)/p' CMakeLists.txt | grep -oE 'src/[A-Za-z0-9_/]+\.cpp')
[ "${#sources[@]}" -gt 0 ] || { echo "no genograph_search sources found in CMakeLists.txt"; exit 1; }

echo "== building $out/search_fuzz =="
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I "$repo/src" -pthread \
  "$repo/tools/fuzz/search_fuzz.cpp" \
  "${sources[@]}" \
  -o "$out/search_fuzz"

echo "== fuzzing for ${seconds}s with $jobs jobs =="
cd "$out"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
log="$out/fuzz-$(date +%s).log"
status=0
started=$SECONDS
./search_fuzz -fork="$jobs" -max_total_time="$seconds" -max_len=8192 -timeout=30 -rss_limit_mb=4096 \
  -print_final_stats=1 corpus >"$log" 2>&1 || status=$?
tail -n 5 "$log"
# In fork mode the parent prints a running total: "#<execs> ... exec/s".
execs=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
echo "fuzz: ${execs:-0} executions in $((SECONDS - started))s, corpus $(ls corpus | wc -l) inputs, log $log"
if [ "$status" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|libFuzzer|UndefinedBehaviorSanitizer)|runtime error:|MISMATCH' "$log"; then
  echo "fuzz: FAILED (exit $status); see $log and $out/crash-*"
  exit 1
fi
