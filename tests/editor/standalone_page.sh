#!/usr/bin/env bash
# The standalone app under a virtual display shows the page, and closing its window leaves no web view
# helper behind. Usage (under a virtual display): standalone_page.sh <app executable> <scratch folder>
# Every wait polls a condition until a deadline.
set -uo pipefail
app="$1"
work="$2"
rm -rf "$work" && mkdir -p "$work/home"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"

app_pid=""
helper_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
  [ -n "$helper_pid" ] && kill -KILL "$helper_pid" 2>/dev/null
  return 0
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }

. "$(cd "$(dirname "$0")/../.." && pwd)/scripts/wait-for.sh"

# The process runs: it exists and has not ended. A process that has ended but not been reaped yet (a zombie)
# does not run: the helper's WebKit processes, and the helper if the app goes first, are reaped by whatever
# adopts orphans (the system's first process, or a container's), as soon or as late as that gets to them.
runs() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  case "${stat%% *}" in Z | X | "") return 1 ;; esac
  return 0
}

"$app" > "$work/app.log" 2>&1 &
app_pid=$!

find_helper() { helper_pid=$(pgrep -P "$app_pid" -x kestrow-webview | head -n1); [ -n "$helper_pid" ]; }
wait_for 60 find_helper || fail "no web view helper started beside the app"
[ "$(readlink -f /proc/$helper_pid/exe)" = "$(readlink -f "$(dirname "$app")/kestrow-webview")" ] \
  || fail "the helper does not run from beside the app"

# The embedded page: the largest window the helper owns (its GtkPlug).
page_geometry() {
  local best="" area=0 w
  for w in $(xdotool search --pid "$helper_pid" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ $((WIDTH * HEIGHT)) -gt $area ]; then area=$((WIDTH * HEIGHT)); best="$WIDTH $HEIGHT $X $Y"; fi
  done
  [ $area -gt 10000 ] && echo "$best"
}

page_shown() {
  local g
  g=$(page_geometry) || return 1
  import -window root "$work/screen.ppm" 2>/dev/null || return 1
  /usr/bin/python3 - "$work/screen.ppm" $g <<'PY'
import sys, numpy as np
path, w, h, x, y = sys.argv[1], *map(int, sys.argv[2:])
data = open(path, 'rb').read()
# binary PPM: "P6\n<w> <h>\n<max>\n" then RGB bytes
parts = data.split(maxsplit=4)
W, H = int(parts[1]), int(parts[2])
img = np.frombuffer(parts[4], dtype=np.uint8)[:W * H * 3].reshape(H, W, 3)
area = img[y:y + h, x:x + w].reshape(-1, 3)
colours, counts = np.unique(area, axis=0, return_counts=True)
share = 1.0 - counts.max() / area.shape[0]
print(f"page {w}x{h}+{x}+{y}: {len(colours)} colours, {share:.3f} off the commonest")
sys.exit(0 if len(colours) >= 200 and share >= 0.05 else 1)
PY
}
wait_for 90 page_shown || fail "the page area stayed blank"
webkit_pids=$(pgrep -P "$helper_pid" | tr '\n' ' ')
cp "$work/screen.ppm" "$work/shown.ppm"

# Close the window with its close button (the title bar's rightmost button).
close_window() {
  local w
  w=$(xdotool search --pid "$app_pid" --name '^Kestrow$' 2>/dev/null | head -n1)
  [ -n "$w" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$w")"
  xdotool mousemove $((X + WIDTH - 20)) $((Y + 13)) click 1
}
app_gone() { ! runs "$app_pid"; }
close_window || fail "no app window to close"
wait_for 30 app_gone || fail "the app did not quit when its window closed"
wait "$app_pid" 2>/dev/null
app_pid=""

helper_gone() { ! runs "$helper_pid"; }
wait_for 15 helper_gone || fail "the web view helper outlived the app"
helper_pid=""
webkit_gone() { local p; for p in $webkit_pids; do runs "$p" && return 1; done; return 0; }
wait_for 15 webkit_gone || fail "WebKit's processes outlived the helper: $webkit_pids"
echo "PASS: page shown, window closed, no helper left"
