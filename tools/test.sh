#!/usr/bin/env bash
# Installs the dependencies, builds Kestrix twice (plain, and with AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs the whole test suite in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${KX_JOBS:-$(nproc)}"  # KX_JOBS caps parallelism on a shared machine

bash tools/install-deps.sh
bash tools/check-format.sh

source tools/build-folder.sh
run_suite() {  # <build dir> <extra cmake args...>
  local dir="$1"; shift
  ninja_build_folder "$dir"
  local start=$SECONDS
  cmake -S . -B "$dir" -G Ninja "$@" > /dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $dir: configure and build took $((SECONDS - start)) s =="
  start=$SECONDS
  rm -rf "$dir/gtest-results"  # the suites' result files, read by check-skips.py
  # --timeout bounds only a test registered without a bound of its own (today, none): each suite of
  # a test program has CTest's backstop, and each of its tests the program's own bound
  # (platform/testing/test_watch.h).
  # shellcheck disable=SC2086 # KX_CTEST_ARGS holds several words
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 --output-junit junit.xml ${KX_CTEST_ARGS:-}
  echo "== $dir: tests took $((SECONDS - start)) s =="
  python3 tools/check-skips.py "$dir/junit.xml" "$dir"
}

# The benchmarks are built when asked (KESTRIX_BENCH, on by default in a developer's build) and
# never run by the suite; compiling them is a ninth of the plain build. KX_BENCH=ON builds them
# here too.
echo "== plain build =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_WERROR=ON -DKESTRIX_BENCH="${KX_BENCH:-OFF}"
# The checks' own tests (label tree-checks) answer the same whatever the build: they run once,
# with the plain build. The checks that read a build's graph and objects (label build-checks) run
# in both builds: each configuration has code and edges of its own. The plain build has compiled
# every product header alone; the sanitizer build compiles again only those that vary by
# configuration (cmake/HeaderCheck.cmake): compiling the others again would prove nothing new.
echo "== sanitizer build (ASan + UBSan) =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 KX_CTEST_ARGS="-LE tree-checks" \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTRIX_SANITIZE=ON -DKESTRIX_WERROR=ON \
  -DKESTRIX_HEADER_CHECK_VARYING_ONLY=ON
