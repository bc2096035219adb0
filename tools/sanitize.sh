#!/usr/bin/env bash
# Builds the native module with sanitizers, each build in a fresh virtual
# environment of its own, and runs the test suite under it. Fails on any
# sanitizer report that is ours.
#
#   tools/sanitize.sh [asan|tsan|all]      (default: all)
#
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer (no recovery: the
#         first UB report aborts the process), LeakSanitizer at exit; the
#         whole test suite.
#   tsan  ThreadSanitizer; the tests that call from several Python threads,
#         fork, and fault inside the worker pool.
#
# GENOGRAPH_SANITIZE_ROOT (default build/sanitize) holds the environments,
# build trees and report logs; an environment is reused when it exists, the
# build is incremental. GENOGRAPH_NUM_THREADS defaults to 4 here, so that the
# pool has several threads even on a 2-core machine.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
root=${GENOGRAPH_SANITIZE_ROOT:-$repo/build/sanitize}
which=${1:-all}
mkdir -p "$root"
export GENOGRAPH_NUM_THREADS=${GENOGRAPH_NUM_THREADS:-4}

# make_env KIND SANITIZERS: a venv with the build tools, then the module built
# with -fsanitize=SANITIZERS into it.
make_env() {
  local kind=$1 sanitizers=$2 venv="$root/venv-$1"
  if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
  fi
  "$venv/bin/pip" install -q "scikit-build-core>=0.10" "numpy>=2.0.1" "pytest>=7" "hypothesis>=6" cmake ninja
  # The debug information keeps reports readable; -fno-sanitize-recover turns
  # every UBSan finding into an abort instead of a line of output.
  "$venv/bin/pip" install -q --no-build-isolation --no-deps --force-reinstall \
    -C build-dir="$root/build-$kind" \
    -C cmake.define.GENOGRAPH_SANITIZE="$sanitizers" \
    -C cmake.define.CMAKE_CXX_FLAGS="-fno-sanitize-recover=all" \
    "$repo"
}

# ours LOG...: prints the reports in the given sanitizer logs that involve
# our code. A report is ours when a frame of its stacks lies in one of the
# extension modules or in this repository's sources (by their full path: the
# sanitizer runtime's own frames name sources under a src/ folder too).
ours() {
  python3 - "$repo" "$@" <<'PY'
import re, sys
repo, logs = sys.argv[1], sys.argv[2:]
ours = re.compile(r"_(native|search)\.abi3\.so|" + re.escape(repo.rstrip("/") + "/src/") + r"|genograph::")


def loader_allocated(block):
    """Whether the leaked block was allocated by the dynamic loader itself.

    The loader allocates through its own wrapper (rtld-malloc.h) the records
    of the libraries that dlopen maps; they live until exit. Unwinding from
    inside the loader can leave a frame of garbage that happens to fall in
    one of our modules' address ranges, which made such a leak look like
    ours. Only the allocating frames decide: our own allocations, static
    initialisers run by dlopen included, never go through that wrapper.
    """
    frames = re.findall(r"^\s+#\d+ 0x[0-9a-f]+ in (.*)$", block, re.M)
    callers = [f for f in frames if "/libsanitizer/" not in f][:1]
    return bool(callers) and "rtld-malloc.h" in callers[0]


bad = 0
for path in logs:
    text = open(path, errors="replace").read()
    # LeakSanitizer lists each leak as a block starting "Direct leak" or
    # "Indirect leak"; every other report is one block of its own.
    blocks = re.split(r"\n(?=(?:Direct|Indirect) leak of |==\d+==ERROR: |WARNING: ThreadSanitizer|SUMMARY: )", text)
    for block in blocks:
        if block.startswith("SUMMARY: ") or not block.strip("=\n "):
            continue  # summaries and the separator lines between reports
        leak = block.startswith(("Direct leak", "Indirect leak"))
        if "LeakSanitizer: detected memory leaks" in block.splitlines()[0]:
            continue  # the header of the leak list; the leaks follow as blocks
        if leak and not ours.search(block):
            continue  # CPython's and NumPy's own, kept until exit by design
        if leak and loader_allocated(block):
            continue  # the dynamic loader's record of a library it opened
        bad += 1
        print(f"--- {path}\n{block.strip()}\n")
print(f"{bad} report(s) of ours")
sys.exit(1 if bad else 0)
PY
}

# Counts the leak records in the logs (mostly CPython's and NumPy's own), for the log.
foreign_leaks() {
  cat "$@" 2>/dev/null | grep -cE '^(Direct|Indirect) leak of' || true
}

# native_stress KIND FLAGS ROUNDS: tools/fuzz/fault_stress.cpp against the
# searches' sources (those of genograph_search in CMakeLists.txt), built
# with FLAGS and run: concurrent jobs, task faults, and allocation failures
# injected on pool threads. Any sanitizer report aborts it.
native_stress() {
  local kind=$1 flags=$2 rounds=$3 out="$root/stress-$1"
  local sources
  mapfile -t sources < <(sed -n '/^add_library(genograph_\(core\|search\)/,/)/p' CMakeLists.txt | grep -oE 'src/[A-Za-z0-9_/]+\.cpp')
  echo "== $kind: native pool and fault stress =="
  # shellcheck disable=SC2086
  g++ -std=c++20 -O1 -g -fno-omit-frame-pointer $flags -I src -pthread \
    tools/fuzz/fault_stress.cpp "${sources[@]}" -o "$out"
  "$out" "$rounds"
}

run_asan() {
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: build =="
  make_env asan address,undefined
  local logs="$root/logs-asan"
  rm -rf "$logs" && mkdir -p "$logs"
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: test suite =="
  # The uninstrumented interpreter loads the instrumented module, so the
  # runtime must come first; libstdc++ right after it, or the runtime finds
  # no __cxa_throw to wrap when it starts and the first C++ throw in a
  # process that had not loaded libstdc++ yet (NumPy does) aborts. Subprocesses started by the tests inherit all
  # of this and run under the sanitizers too. Leaks are collected at every
  # process exit into $logs and sorted into ours and the interpreter's
  # (LeakSanitizer's own suppressions match any frame of a stack, and every
  # allocation made in a call has interpreter frames below it, so a
  # suppression of the interpreter would hide ours too).
  # An error aborts the process that found it (abort_on_error), so no error
  # can hide in a subprocess whose output a test ignores; a leak found at
  # exit changes no exit status (LeakSanitizer's exitcode=0) and is judged
  # from the log. LeakSanitizer leaves thread-local storage unscanned
  # (use_tls=0): with this compiler's runtime and glibc its exit-time scan
  # crashed now and then on a range that is no memory ("Tracer caught signal
  # 11" in ScanRangeForPointers, at addresses such as 0x2280; most likely a
  # thread's dynamic TLS), failing a process that had done nothing wrong.
  # Our thread-locals point at no heap memory of their own.
  # PYTHONMALLOC=malloc puts Python objects on ASan's heap
  # too, so a reference dropped once too often is a use-after-free report.
  # Under ASan an allocation that cannot be served aborts instead of
  # throwing std::bad_alloc, so the tests of memory exhaustion cannot run
  # here; they run in the plain build.
  local status=0
  (
    cd "$repo"
    GENOGRAPH_UNDER_SANITIZER=asan \
    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$logs/asan:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1" \
    LSAN_OPTIONS="exitcode=0:use_tls=0" \
    UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$logs/ubsan" \
    PYTHONMALLOC=malloc \
    "$root/venv-asan/bin/python" -m pytest -p no:cacheprovider -q -x tests \
      --deselect tests/test_failures.py::TestMemoryExhaustion
  ) || status=$?
  echo "leak records at process exits: $(foreign_leaks "$logs"/asan.*) (those of ours, if any, are listed below)"
  local report_status=0
  if compgen -G "$logs/*" >/dev/null; then ours "$logs"/* || report_status=$?; else echo "0 report(s) of ours"; fi
  if [ "$status" -ne 0 ] || [ "$report_status" -ne 0 ]; then
    echo "asan: FAILED (pytest exit $status)"
    return 1
  fi
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1" \
    native_stress asan "-fsanitize=address,undefined -fno-sanitize-recover=all" 20
  echo "asan: clean"
}

# The tests that exercise threads: concurrent callers, the pool under
# several thread counts, fork, and faults raised inside the pool.
TSAN_TESTS=(tests/test_threads.py tests/test_stress.py)

run_tsan() {
  echo "== ThreadSanitizer: build =="
  make_env tsan thread
  local logs="$root/logs-tsan"
  rm -rf "$logs" && mkdir -p "$logs"
  echo "== ThreadSanitizer: threaded tests =="
  # halt_on_error: the first race aborts the process that found it, so no
  # report can go unnoticed inside a subprocess whose output a test ignores;
  # the logs are checked as well.
  local status=0
  (
    cd "$repo"
    GENOGRAPH_UNDER_SANITIZER=tsan \
    LD_PRELOAD="$(g++ -print-file-name=libtsan.so) $(g++ -print-file-name=libstdc++.so)" \
    TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:die_after_fork=0:log_path=$logs/tsan" \
    "$root/venv-tsan/bin/python" -m pytest -p no:cacheprovider -q -x "${TSAN_TESTS[@]}"
  ) || status=$?
  local report_status=0
  if compgen -G "$logs/*" >/dev/null; then ours "$logs"/* || report_status=$?; else echo "0 report(s) of ours"; fi
  if [ "$status" -ne 0 ] || [ "$report_status" -ne 0 ]; then
    echo "tsan: FAILED (pytest exit $status)"
    return 1
  fi
  TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1" native_stress tsan "-fsanitize=thread" 12
  echo "tsan: clean"
}

case "$which" in
  asan) run_asan ;;
  tsan) run_tsan ;;
  all) run_asan && run_tsan ;;
  *) echo "usage: tools/sanitize.sh [asan|tsan|all]"; exit 2 ;;
esac
