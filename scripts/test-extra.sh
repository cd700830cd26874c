#!/usr/bin/env bash
# Sanitizer builds, run after the normal test run: each in its own build folder, building only the
# targets its tests need. Each sanitizer build is one function below.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
gen=()
if command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi

# configure <dir> <cmake args...>: configures a build folder (again only when asked for new arguments).
configure() {
  local dir="$1"; shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release "$@"
  else
    cmake -S "$here" -B "$dir" "$@"
  fi
}

# norandom <command...>: runs a command with address-space randomisation off where that is allowed
# (ThreadSanitizer cannot map its shadow memory under some kernels' high randomisation).
norandom() {
  if setarch "$(uname -m)" -R true >/dev/null 2>&1; then
    setarch "$(uname -m)" -R "$@"
  else
    "$@"
  fi
}

# ThreadSanitizer: the test programs below, whose tests carry the label "tsan". Any report fails a test.
# The plug-in is built too (only its LV2 and VST3 formats), for the host that makes and frees it.
run_tsan() {
  local dir="${KST_TSAN_DIR:-$here/build-tsan}"
  local targets=(test_rack_tsan Kestrow_LV2 Kestrow_VST3 kst_editor_cycle)
  configure "$dir" -DKST_SANITIZE=thread -DKST_PLUGIN=ON -DKST_TESTS=ON
  norandom cmake --build "$dir" --parallel "$jobs" --target "${targets[@]}"
  (cd "$dir" && TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
     norandom ctest --output-on-failure --timeout 900 -L tsan)
}

# AddressSanitizer with UndefinedBehaviorSanitizer: every C++ test program (target kst_test_programs)
# and the benchmark's quick run. Left out: the live editor test (a display and the web view helper;
# label "gui") and the page tests (node and Chromium; the C++ catalogue parity test does run).
run_asan() {
  local dir="${KST_ASAN_DIR:-$here/build-asan}"
  configure "$dir" -DKST_SANITIZE=address -DKST_PLUGIN=OFF -DKST_TESTS=ON
  cmake --build "$dir" --parallel "$jobs" --target kst_test_programs kst_bench
  (cd "$dir" && ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:exitcode=67" \
     UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
     ctest --output-on-failure --timeout 900 -j "$jobs" -LE gui -E '^page_tests$')
}

# Arguments name the builds to run (tsan, asan); without any, all of them run.
builds=("$@")
if [ ${#builds[@]} -eq 0 ]; then builds=(tsan asan); fi
for b in "${builds[@]}"; do
  "run_$b"
done
