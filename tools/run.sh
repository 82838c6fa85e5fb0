#!/usr/bin/env bash
# Installs the dependencies, builds Kestrix and runs the main program.
#
# With an X display ($DISPLAY), or with arguments (e.g. --demo for the simulated desktop), it runs
# ./build/shell/kestrix with them. Without a display it starts a private X server (Xvfb) with
# openbox and three demo clients, runs kestrix there on settings of its own (the user's are neither
# read nor changed), drives one switch with XTest (hold Super, Tab, Tab, release), prints kestrix's
# transcript, writes a screenshot with the panel up and stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
source tools/build-folder.sh
ninja_build_folder build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)" --target kestrix kx_x11_test_client kx_settings
if [ -n "${DISPLAY:-}" ] || [ "$#" -gt 0 ]; then
  exec ./build/shell/kestrix "$@"
fi

screen_png="${KESTRIX_SCREEN_PNG:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrix/kestrix-x11-screen.png}"
mkdir -p "$(dirname "$screen_png")"
work="$(mktemp -d "${TMPDIR:-/tmp}/kestrix-run-XXXXXX")"
source tools/x-session.sh

start_xvfb 1440x900
cat > "$work/rc.xml" << 'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew></focus>
  <desktops><number>1</number></desktops>
  <keyboard></keyboard>
</openbox_config>
XML
openbox --config-file "$work/rc.xml" --sm-disable 2> "$work/openbox.log" &
pids+=($!)
wait_for 'xprop -root _NET_SUPPORTING_WM_CHECK 2> /dev/null | grep -q "window id"' 100
sleep 0.3   # openbox announces itself a moment before it manages windows

n=0
for client in "Notes:F59E0B" "Terminal:334155" "Paint:22C55E"; do
  n=$((n + 1))
  ./build/platform/desktop/x11/kx_x11_test_client --class "${client%%:*}" --title "${client%%:*} window" \
    --icon "${client##*:}" > "$work/client$n.out" &
  pids+=($!)
  wait_for "grep -q ready '$work/client$n.out'" 100
done

# Nobody is at the private display to answer a dialog: the what's-new window was seen, and the
# offer to move a build out of a temporary folder (a clone in /tmp) was turned off before.
./build/tools/kx_settings "$work/settings" whatNewIsPresented1 -bool YES
./build/tools/kx_settings "$work/settings" moveToApplicationsFolderAlertSuppress -bool YES

echo "run.sh: private X display $DISPLAY with openbox and three clients (Notes, Terminal, Paint)"
./build/shell/kestrix --settings "$work/settings" --screen-png "$screen_png" > "$work/transcript" 2>&1 &
kestrix=$!
pids+=("$kestrix")
wait_for "grep -q '^running:' '$work/transcript' || ! kill -0 $kestrix 2> /dev/null" 150
if ! kill -0 "$kestrix" 2> /dev/null; then
  cat "$work/transcript"
  echo "run.sh: kestrix stopped before it was running" >&2
  exit 1
fi

# One switch through XTest: hold Super, Tab, Tab, release.
xdotool keydown super key Tab
sleep 0.3
xdotool key Tab
sleep 0.3
xdotool keyup super
wait_for "grep -q '^activate' '$work/transcript'" 50 || true
sleep 0.3
kill -TERM "$kestrix"
status=0
wait "$kestrix" || status=$?
cat "$work/transcript"
active="$(xprop -root _NET_ACTIVE_WINDOW | sed 's/.*# //')"
echo "run.sh: the active window is now $active ($(xprop -id "$active" WM_CLASS 2> /dev/null | sed 's/.*= //'))"
echo "run.sh: kestrix exited with status $status"
exit "$status"
