#!/usr/bin/env bash
# Mutation fuzz of kestrix's desktop and scenario loaders, and of what the program does with
# what they load (panel layout and drawing, the switch, the whole screen), under AddressSanitizer
# and UndefinedBehaviorSanitizer with clang's libFuzzer. A developer's tool: CI does not run it.
#
#   bash tools/fuzz-loaders.sh [SECONDS]      (default 300)
#
# Any input that crashes, trips a sanitizer or takes more than 5 seconds stops the run and is
# written to build-fuzz/ as crash-*/timeout-*/oom-*; replay one with
#   build-fuzz/shell/kestrix_loaders_fuzzer FILE
# The first byte of an input picks the loader (even: desktop, odd: scenario).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
max_len="${KX_FUZZ_MAX_LEN:-65536}"  # the largest input tried, in bytes
jobs="${KX_JOBS:-4}"  # a shared machine: keep the build to a few cores

bash tools/install-deps.sh
# The fuzzer alone needs clang and its libFuzzer runtime; they stay out of tools/deps, which CI
# installs, as CI never fuzzes.
fuzz_packages=(clang-14 libclang-rt-14-dev)
missing=()
for p in "${fuzz_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

flags="-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_FUZZ=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" > /dev/null
cmake --build build-fuzz -j "$jobs" --target kestrix_loaders_fuzzer

# Seeds: the example files of docs/, each behind the byte that picks its loader.
corpus=build-fuzz/fuzz-corpus
mkdir -p "$corpus"
{ printf '\0'; cat docs/example-desktop.json; } > "$corpus/seed-desktop"
{ printf '\1'; cat docs/example-scenario.json; } > "$corpus/seed-scenario"
{ printf '\0'; printf '%s' '{"screens": [{"frame": [0, 0, 320, 240], "visibleFrame": [0, 20, 320, 200]}, {"frame": [320, 0, 640, 480]}], "mainScreen": 1, "mouse": [400, 100], "applications": [{"pid": 1, "name": "A", "hidden": true}, {"pid": 2, "name": "B", "activationPolicy": 1}], "windows": [{"number": 1, "owner": 1, "title": "t", "layer": 0, "alpha": 1, "bounds": [0, 0, 100, 90000], "onScreen": true, "minimized": false}], "order": [2, 1], "dock": [{"title": "A", "statusLabel": "99"}]}'; } > "$corpus/seed-desktop-small"
# Words of both formats, so mutations reach past the first unknown-key check.
dict=build-fuzz/loaders.dict
: > "$dict"
for word in screens frame visibleFrame mainScreen mouse trusted wallpaper applications pid bundleIdentifier \
    name bundlePath icon color glyph hidden activationPolicy agent windows number owner title layer alpha \
    bounds onScreen minimized order dock statusLabel settings steps png hold release key keyDown keyUp \
    hover click Command Shift Option Control Tab Left Right Escape IconSize IconSpacing ShowOnScreen \
    HideCaptions ShowAppsIndex ShowHiddenApps WindowTransparecy SelectionBorderWidth WindowColor; do
  printf '"\\"%s\\""\n' "$word" >> "$dict"
done
printf '"1e400"\n"18446744073709551615"\n"4294967296"\n"-1e308"\n"#ff000080"\n' >> "$dict"

start=$(date +%s)
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build-fuzz/shell/kestrix_loaders_fuzzer -max_total_time="$seconds" -timeout=5 -rss_limit_mb=4096 \
  -max_len="$max_len" -dict="$dict" -print_final_stats=1 -artifact_prefix=build-fuzz/ "$corpus" 2>&1 |
  tee build-fuzz/fuzz.log | grep -E "^#[0-9]+[[:space:]]+(INITED|DONE|pulse)|ERROR|SUMMARY|stat::|Done" || true
status=${PIPESTATUS[0]}
echo "fuzz-loaders: ran $(( $(date +%s) - start )) s, exit status $status; full log in build-fuzz/fuzz.log"
exit "$status"
