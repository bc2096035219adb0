#!/usr/bin/env bash
# Builds the Python-free core and searches for aarch64 Linux with the native
# path check (tests/native/isa_paths.cpp) and runs it under qemu: off x86
# every search takes its portable path, and this shows that the sources build
# there and give the reference's answers. The cross compiler and qemu come
# from Debian's packages and are installed when missing.
#
#   tools/cross/aarch64.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
out="$repo/build/cross-aarch64"
mkdir -p "$out"

missing=()
command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || missing+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64 >/dev/null 2>&1 || command -v qemu-aarch64-static >/dev/null 2>&1 || missing+=(qemu-user)
if [ "${#missing[@]}" -gt 0 ]; then
  echo "== installing ${missing[*]} =="
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
qemu=$(command -v qemu-aarch64 || command -v qemu-aarch64-static)

# The sources of the Python-free libraries, as CMakeLists.txt lists them.
mapfile -t sources < <(sed -n '/^add_library(genograph_\(core\|search\)/,/)/p' CMakeLists.txt | grep -oE 'src/[A-Za-z0-9_/]+\.cpp')
[ "${#sources[@]}" -gt 0 ] || { echo "no genograph_core / genograph_search sources found in CMakeLists.txt"; exit 1; }
sources+=(tests/native/isa_paths.cpp)

echo "== compiling ${#sources[@]} sources with aarch64-linux-gnu-g++ =="
flags=(-std=c++20 -O2 -pthread -Wall -Wextra -I "$repo/src")
# One compiler per source, all at once; the object's name keeps its folder,
# as two sources may share a file name.
objects=()
for source in "${sources[@]}"; do objects+=("$out/$(echo "${source%.cpp}" | tr / _).o"); done
for k in "${!sources[@]}"; do
  aarch64-linux-gnu-g++ "${flags[@]}" -c "${sources[$k]}" -o "${objects[$k]}" 2>"${objects[$k]}.log" &
done
status=0
for job in $(jobs -p); do wait "$job" || status=1; done
cat "$out"/*.o.log
[ "$status" -eq 0 ] || { echo "cross build: FAILED"; exit 1; }
if grep -q 'warning:' "$out"/*.o.log; then echo "cross build: warnings (above)"; fi
aarch64-linux-gnu-g++ -static -pthread "${objects[@]}" -o "$out/isa_paths"
file "$out/isa_paths" 2>/dev/null || true

echo "== running the native path check under $(basename "$qemu") =="
started=$SECONDS
log="$out/isa_paths.log"
GENOGRAPH_NUM_THREADS=3 "$qemu" "$out/isa_paths" >"$log" 2>&1 || status=$?
tail -n 3 "$log"
echo "aarch64: ran in $((SECONDS - started))s"
if [ "$status" -ne 0 ] || ! grep -q ' 0 failed' "$log"; then
  echo "aarch64: FAILED (exit $status); see $log"
  exit 1
fi
