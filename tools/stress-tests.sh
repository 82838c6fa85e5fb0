#!/usr/bin/env bash
# Runs the tests that lean on timing (the X11 backend's, the crash reporter's and crash service's,
# and the ones that start programs) round after round in both builds while a busy loop runs on
# every core, and says how many rounds passed. Not part of CI: run it before submitting anything
# that touches those tests or what they test. The tests' own repetition (a race run 200 times, a
# store filled ten times over) is full here (KX_STRESS=1, see platform/testing/repetitions.h); the
# suite makes a few rounds of it. The repeated tests outside those labels run too (-x).
#
#   bash tools/stress-tests.sh                  # 5 rounds in each build
#   bash tools/stress-tests.sh -n 20            # 20 rounds
#   bash tools/stress-tests.sh -l desktop-x11   # only the tests with this CTest label (a regex)
#   bash tools/stress-tests.sh -b build         # only this build (build or build-asan)
#   bash tools/stress-tests.sh -t TwoLaunches   # only the tests whose names (Suite.Test) match (a
#                                               # regex; the suites' processes still start)
#   bash tools/stress-tests.sh -r 20 -t ...     # KX_STRESS_RUNS: the rounds the tests that race
#                                               # run inside one test (one or two in the suite)
#   bash tools/stress-tests.sh -b build -n 20 -l BeaconCrashes \
#     -t 'TwoLaunchesAtOnceWithSeveral|CopiesBeingProcessed|ACopyNever|ACrashLogSent'
#                                               # two launches at once with 3 and 7 reports
#                                               # waiting, 20 rounds (KX_BUSY_LOOPS=0: quiet)
#   bash tools/stress-tests.sh -x ''            # not the repeated tests outside the labels
#   KX_JOBS=4 bash tools/stress-tests.sh        # cap build and test parallelism on a shared machine
#   KX_BUSY_LOOPS=8 bash tools/stress-tests.sh  # busy loops beside the tests (one per core by default)
#   taskset -c 2-7 bash tools/stress-tests.sh   # only these cores: the builds, tests and busy loops
#                                               # keep the script's affinity (nproc counts 6 here)
#
# Exits 0 only when every round of every build passed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${KX_JOBS:-$(nproc)}"
busy="${KX_BUSY_LOOPS:-$(nproc)}"
rounds=5
labels="desktop-x11|PMCrashReporter|BeaconCrashes|shell"
# The tests outside those labels whose repetition is full under KX_STRESS (a name regex), and the
# labels of their programs.
repeated="^StoreFaults\.TwoProcessesEvicting"
repeatedLabels="Beacon"
builds=(build build-asan)
names=""
inner=()

while getopts "n:l:b:t:r:x:" opt; do
  case "$opt" in
    n) rounds="$OPTARG" ;;
    l) labels="$OPTARG" ;;
    b) builds=("$OPTARG") ;;
    t) names="$OPTARG" ;;
    r) inner=(env "KX_STRESS_RUNS=$OPTARG") ;;
    x) repeated="$OPTARG" ;;
    *) sed -n '2,25p' "$0" >&2; exit 2 ;;
  esac
done
[[ -n "$repeated" ]] || repeatedLabels=""
export KX_STRESS=1

# The test programs that carry each label, so only they are built.
declare -A programs=(
  [desktop-x11]="kx_desktop_x11_tests shell_x11_tests"
  [PMCrashReporter]="pmcrash_tests"
  [BeaconCrashes]="beacon_crashes_tests"
  [shell]="shell_tests"
  [desktop]="kx_desktop_tests"
  [platform]="kx_platform_tests kx_platform_net_tests kx_keyboard_tests"
  [Beacon]="beacon_tests"
  [BeaconAnalytics]="beacon_analytics_tests"
  [switcher]="switcher_tests"
)
targets=()
for label in "${!programs[@]}"; do
  if [[ "$label" =~ ^($labels)$ ]] || { [[ -n "$repeatedLabels" ]] && [[ "$label" =~ ^($repeatedLabels)$ ]]; }; then
    targets+=(${programs[$label]})
  fi
done
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "tools/stress-tests.sh: no test program carries the label \"$labels\"" >&2
  exit 2
fi

configure() {  # <build dir>
  case "$1" in
    build) echo -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    build-asan) echo -DCMAKE_BUILD_TYPE=Debug -DKESTRIX_SANITIZE=ON ;;
    *) echo "tools/stress-tests.sh: unknown build $1 (build or build-asan)" >&2; exit 2 ;;
  esac
}

launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
for dir in "${builds[@]}"; do
  echo "== building ${targets[*]} in $dir =="
  # shellcheck disable=SC2046
  cmake -S . -B "$dir" $(configure "$dir") "${launcher[@]}" > /dev/null
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
done

# The load: one busy loop per core, stopped (by their own ids) however the script ends.
loops=()
stop_loops() {
  if [[ ${#loops[@]} -gt 0 ]]; then kill "${loops[@]}" 2> /dev/null || true; fi
  wait 2> /dev/null || true
}
trap stop_loops EXIT
trap 'exit 130' INT TERM  # so that the loops stop when the script is stopped
for ((i = 0; i < busy; i++)); do
  yes > /dev/null &
  loops+=($!)
done
echo "== $busy busy loops running; $rounds rounds of the tests labelled $labels =="

# One round: the labelled tests, then the repeated tests outside them. CTest runs a suite a
# process; KX_TEST_FILTER picks tests inside it (platform/testing/test_main.cpp).
run_round() {  # <build dir>
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
  KX_TEST_FILTER="$names" "${inner[@]}" ctest --test-dir "$1" -L "$labels" -j "$jobs" --timeout 600 \
    --output-on-failure || return 1
  # With -t only the tests named run.
  if [[ -n "$repeated" && -z "$names" ]]; then
    KX_TEST_FILTER="$repeated" "${inner[@]}" ctest --test-dir "$1" -L "$repeatedLabels" -LE "$labels" -j "$jobs" \
      --timeout 600 --output-on-failure || return 1
  fi
}

failed_any=0
summary=()
for dir in "${builds[@]}"; do
  passed=0
  for ((round = 1; round <= rounds; round++)); do
    log="$dir/stress-round-$round.log"
    if run_round "$dir" > "$log" 2>&1; then
      passed=$((passed + 1))
      echo "$dir round $round: passed ($(grep -aE "tests passed" "$log" | tail -1))"
    else
      failed_any=1
      echo "$dir round $round: FAILED (the whole output is in $log):"
      sed -n '/The following tests FAILED/,$p' "$log"
    fi
  done
  summary+=("$dir: $passed of $rounds rounds passed")
done

echo "== under $busy busy loops, tests labelled $labels =="
printf '%s\n' "${summary[@]}"
exit "$failed_any"
