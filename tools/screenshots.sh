#!/usr/bin/env bash
# Makes the pictures of docs/images/ as a user sees them: a private Xvfb (1280x800) with openbox,
# an XEmbed tray (trayer), two xterms and an xclock; kestrix runs there with a home folder of its
# own, and xdotool drives it: the what's-new window, the tray menu, each preferences pane, the
# colour chooser, a recorded shortcut, an alert and the switcher panel. Each picture is cropped to
# its window (with the window manager's frame) and written as an optimised PNG.
#
#   bash tools/screenshots.sh [OUTPUT_FOLDER]     (default: docs/images)
#
# Needs a build of kestrix (cmake --build build --target kestrix kx_settings) and the tools of
# tools/deps/x11.txt and tools/deps/screenshots.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-docs/images}")"
kestrix="$PWD/build/shell/kestrix"
settings_tool="$PWD/build/tools/kx_settings"
for program in "$kestrix" "$settings_tool"; do
  [ -x "$program" ] || { echo "screenshots.sh: build it first ($program)" >&2; exit 1; }
done
for tool in Xvfb openbox trayer xterm xclock xdotool xwininfo xwd convert optipng; do
  command -v "$tool" > /dev/null || { echo "screenshots.sh: $tool is missing (bash tools/install-deps.sh)" >&2; exit 1; }
done
mkdir -p "$out"
work="$(mktemp -d "${TMPDIR:-/tmp}/kestrix-shots-XXXXXX")"
source tools/x-session.sh

# A home of its own: nothing of the user's settings is read or touched.
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime"
unset DBUS_SESSION_BUS_ADDRESS   # the XEmbed tray, not a session bus host
# A build in a temporary folder would be offered a move out of it first; that offer is turned off.
"$settings_tool" "$XDG_CONFIG_HOME/kestrix/settings" moveToApplicationsFolderAlertSuppress -bool YES

start_xvfb 1280x800
# Alt+F4 closes the focused window, as the user closes one.
cat > "$work/rc.xml" << 'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew></focus>
  <desktops><number>1</number></desktops>
  <keyboard><keybind key="A-F4"><action name="Close"/></keybind></keyboard>
</openbox_config>
XML
openbox --config-file "$work/rc.xml" --sm-disable 2> "$work/openbox.log" &
pids+=($!)
wait_for 'xprop -root _NET_SUPPORTING_WM_CHECK 2> /dev/null | grep -q "window id"' 100
sleep 0.3   # openbox announces itself a moment before it manages windows
trayer --edge top --align right --widthtype request --height 24 --SetDockType true --SetPartialStrut true \
  --transparent false --tint 0x303030 > "$work/trayer.log" 2>&1 &
pids+=($!)
xterm -geometry 80x24+40+80 -title "Terminal" -e sh -c 'echo "$ make"; exec sleep 3600' &
pids+=($!)
xterm -geometry 80x20+620+380 -title "Build log" -e sh -c 'exec sleep 3600' &
pids+=($!)
xclock -geometry 140x140+1080+90 &
pids+=($!)
wait_for 'xdotool search --classname xclock > /dev/null 2>&1' 100

"$kestrix" > "$work/transcript" 2>&1 &
kestrix_pid=$!
pids+=("$kestrix_pid")
wait_for "grep -q '^running:' '$work/transcript' || ! kill -0 $kestrix_pid 2> /dev/null" 150
kill -0 "$kestrix_pid" 2> /dev/null || { cat "$work/transcript"; echo "screenshots.sh: kestrix stopped" >&2; exit 1; }

# frame X Y W H of a window: with the window manager's frame around it when it has one
frame_of() {
  xwininfo -frame -id "$1" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
    /^ *Width/ {w=$NF} /^ *Height/ {h=$NF} END {print x, y, w, h}'
}
# shot NAME X Y W H: that part of the screen to $out/NAME.png
shot() {
  xwd -root -silent | convert xwd:- -crop "$4x$5+$2+$3" +repage -strip "$work/$1.png"
  rm -f "$out/$1.png"   # optipng would keep the old picture beside it as a .bak
  optipng -quiet -o5 -out "$out/$1.png" "$work/$1.png"
  echo "screenshots.sh: $out/$1.png"
}
# the window manager's frame around a window (the window itself when it has none)
framed() {
  local w="$1" parent root
  root="$(xwininfo -root | awk '/Window id/ {print $4}')"
  while parent="$(xwininfo -children -id "$w" | awk '/Parent window id/ {print $4}')" && [ "$parent" != "$root" ]; do
    w="$parent"
  done
  echo "$w"
}
# shot_window NAME WINDOW [MARGIN]: the window in its frame, with a margin on every side
shot_window() {
  local x y w h m="${3:-0}"
  read -r x y w h < <(frame_of "$(framed "$2")")
  shot "$1" $((x - m)) $((y - m)) $((w + 2 * m)) $((h + 2 * m))
}
window_named() { xdotool search --name "^$1\$" | tail -n 1; }
# the preferences window: kestrix's window titled "Kestrix" that is not the tray icon
preferences_window() {
  xdotool search --name '^Kestrix$' | while read -r w; do
    xwininfo -id "$w" | awk '/Height/ {exit !($NF > 100)}' && echo "$w"; done | tail -n 1 || true
}
# click X Y relative to the window's top-left corner (inside its frame)
click_in() {
  local x y w h
  read -r x y w h < <(xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
    END {print x, y, 0, 0}')
  xdotool mousemove $((x + $2)) $((y + $3)) click 1
  sleep 0.6
}

# 1. What's new, two seconds after the first launch; closed as a user closes it.
wait_for 'window_named "What.s New in Kestrix" | grep -q .' 100
news="$(window_named "What.s New in Kestrix")"
sleep 0.5
shot_window whats-new "$news"
xdotool windowactivate --sync "$news" key alt+F4
wait_for '! xwininfo -id "$news" 2> /dev/null | grep -q IsViewable' 50

# 2. The tray icon and its menu.
icon="$(xdotool search --classname '^kestrix$' | while read -r w; do
  xwininfo -id "$w" | grep -q 'Height: 22' && echo "$w"; done | head -n 1 || true)"
read -r ix iy iw ih < <(frame_of "$icon")
xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2)) click 1
wait_for 'window_named "Kestrix menu" | grep -q .' 50
menu="$(window_named "Kestrix menu")"
read -r mx my mw mh < <(frame_of "$menu")
sleep 0.3
# the menu with the tray above it
shot status-menu $((mx - 8)) 0 $((1280 - mx + 8)) $((my + mh + 8))

# 3. Preferences..., the fifth entry.
xdotool key Down Down Down Down Down Return
wait_for 'preferences_window | grep -q .' 50
prefs="$(preferences_window)"
sleep 0.5
shot_window preferences-general "$prefs"

# 4. Shortcuts: a shortcut recorded for "Show hidden apps".
click_in "$prefs" 218 30
sleep 0.8
click_in "$prefs" 265 312
xdotool key ctrl+alt+h
sleep 0.6
shot_window preferences-shortcuts "$prefs"
# its information alert
click_in "$prefs" 470 343
sleep 0.6
alert="$(xdotool search --classname '^kestrix$' | while read -r w; do
  xprop -id "$w" _NET_WM_WINDOW_TYPE 2> /dev/null | grep -q DIALOG && echo "$w"; done | tail -n 1 || true)"
if [ -n "$alert" ]; then
  shot_window alert "$alert"
  xdotool key Return
fi
sleep 0.4

# 5. Updates.
click_in "$prefs" $(($(xwininfo -id "$prefs" | awk '/Width/ {print $NF}') - 60)) 30
sleep 0.8
shot_window preferences-updates "$prefs"

# 6. Appearance, the second toolbar item, with its live preview beside the window; then the
# preview off, so that the colour chooser's picture shows the window alone.
click_in "$prefs" 130 30
sleep 2.2
shot_window preferences-appearance "$prefs"
live="$(xwininfo -id "$prefs" | awk '/Height/ {print $NF}')"
click_in "$prefs" 180 $((live - 54))
sleep 1.2
# the colour chooser of the window colour, below its well
click_in "$prefs" 189 92
read -r px py pw ph < <(frame_of "$(framed "$prefs")")
shot colour-chooser "$px" "$py" "$pw" 330
# a press outside closes the chooser; the window manager's close button the window
xdotool mousemove 5 795 click 1
sleep 0.4
xdotool windowactivate --sync "$prefs" key alt+F4
sleep 0.6

# 7. The switcher's panel over the desktop: hold Super, Tab.
xdotool keydown super key Tab
sleep 0.8
xwd -root -silent | convert xwd:- -resize 50% -strip "$work/switcher.png"
rm -f "$out/switcher-screen.png"
optipng -quiet -o5 -out "$out/switcher-screen.png" "$work/switcher.png"
echo "screenshots.sh: $out/switcher-screen.png"
xdotool keyup super
sleep 0.4
kill -TERM "$kestrix_pid"
wait "$kestrix_pid" || true
