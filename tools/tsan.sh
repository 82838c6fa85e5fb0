#!/usr/bin/env bash
# Builds the platform and telemetry tests with ThreadSanitizer (build folder build-tsan) and runs
# them. Not part of CI: run it after changing anything that threads, queues, timers or locks touch.
#
#   bash tools/tsan.sh                      # the platform and telemetry tests
#   bash tools/tsan.sh platform             # only the tests with this CTest label (a regex)
#   KX_JOBS=4 bash tools/tsan.sh            # cap parallelism on a shared machine
#
# A race, a lock-order inversion or a thread leak reported by ThreadSanitizer fails the test that
# caused it; the report is printed with the test's output.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${KX_JOBS:-$(nproc)}"
labels="${1:-platform|Beacon}"

bash tools/install-deps.sh

flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread > /dev/null

# Only the test programs whose tests carry the labels asked for.
targets=()
if [[ "platform" =~ ^($labels)$ ]]; then targets+=(kx_platform_tests kx_platform_net_tests); fi
if [[ "Beacon" =~ ^($labels)$ ]]; then targets+=(beacon_tests); fi
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "tools/tsan.sh: no test program carries the label \"$labels\" (use platform or Beacon)" >&2
  exit 2
fi
cmake --build build-tsan -j "$jobs" --target "${targets[@]}"

# halt_on_error: the first report ends the test, so it cannot be lost among later output.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp ${TSAN_OPTIONS:-}" \
  ctest --test-dir build-tsan -L "$labels" --output-on-failure -j "$jobs" --timeout 600
