#!/usr/bin/env bash
# What the face costs: starts the standalone app under a virtual display with JACK on its dummy driver and
# prints the share of one core used by the app's whole process tree (the app, the web view helper and
# WebKit's processes) over a 20 s window, for
#   (a) the face at rest: default chain, rack bypassed, no input;
#   (f) a fresh start: the default chain on, no input (the worlds idle);
#   (s) the face still: default chain with every module switched off, no input (nothing on it moves);
#   (b) the default chain with a sine playing into it;
#   (c) all twelve modules with the sine, at 100 % and at 150 % window size;
#   (h) the default chain with the sine, the app's window unmapped (xdotool windowunmap) from 2 s after the
#       unmapping, then, past the hidden limit (30 s), mapped again, from 2 s after the face is back;
# and, after (f), (b), (c) and each step of (h), the memory of the editor's processes.
# Usage: scripts/face-load.sh [app executable] [seconds per window] [cases, default "afsbch"]
# With KST_FACE_LOAD_SHOTS set to a folder, a picture of the page is saved there at the end of each window.
# A benchmark, not a test: the figures depend on the machine and on WebKit drawing in software.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
app="${1:-}"
secs="${2:-20}"
cases="${3:-afsbch}"
if [ -z "$app" ]; then
  app=$(find "${BUILD_DIR:-$here/build}" -path '*Standalone/Kestrow' -type f -perm -u+x 2>/dev/null | head -n1)
fi
[ -x "$app" ] || { echo "no standalone app found: build it first or name it" >&2; exit 2; }
app="$(readlink -f "$app")"

# Run the rest under a virtual display large enough for the 150 % window.
if [ -z "${KST_FACE_LOAD_INNER:-}" ]; then
  export KST_FACE_LOAD_INNER=1
  exec xvfb-run -a -s "-screen 0 2000x1400x24" bash "$0" "$app" "$secs" "$cases"
fi

work="$(mktemp -d /tmp/kst-face-load.XXXXXX)"
export JACK_DEFAULT_SERVER="kstface$$"
export JACK_NO_AUDIO_RESERVATION=1
jack_pid="" app_pid="" sine_pid=""
cleanup() {
  for p in $sine_pid $app_pid; do kill -TERM "$p" 2>/dev/null; done
  for p in $sine_pid $app_pid; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
  done
  [ -n "$jack_pid" ] && kill -TERM "$jack_pid" 2>/dev/null && wait "$jack_pid" 2>/dev/null
  rm -rf "$work"
  return 0
}
trap cleanup EXIT
fail() { echo "face-load: $*" >&2; exit 1; }

. "$here/scripts/wait-for.sh"

jackd --no-realtime -d dummy -r 48000 -p 512 > "$work/jackd.log" 2>&1 &
jack_pid=$!
wait_for 20 jack_lsp >/dev/null 2>&1 || fail "JACK did not start: $(cat "$work/jackd.log")"

# The app's settings file: JACK's dummy system ports, the input not muted and the given processor state
# (the chain, the rack's bypass), as the standalone wrapper keeps them.
write_settings() { # <home> <chain ids, comma separated> <rack bypass 0|1> [modules switched off 0|1]
  mkdir -p "$1/.config"
  /usr/bin/python3 - "$1/.config/Kestrow.settings" "$2" "$3" "${4:-0}" <<'PY'
import sys, json, struct
from xml.sax.saxutils import quoteattr
path, chain, bypass, offs = sys.argv[1], sys.argv[2].split(','), sys.argv[3], sys.argv[4] == '1'
eng = json.dumps({"order": chain, "states": {}}, separators=(', ', ': '))
params = [('bypass', bypass)] + ([(m + '_bypass', '1') for m in chain] if offs else [])
xml = ('<?xml version="1.0" encoding="UTF-8"?> <ZVPLUGIN ui="" winScale="1.0" eng=%s>%s</ZVPLUGIN>') % (
    quoteattr(eng), ''.join('<PARAM id="%s" value="%s"/>' % p for p in params))
text = xml.encode('utf-8')
block = b'VC2!' + struct.pack('<I', len(text)) + text + b'\0'
# The framework's own base-64 form: "<size>." then 6-bit groups, least significant bits first.
table = '.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+'
bits = int.from_bytes(block, 'little')
n = (len(block) * 8 + 5) // 6
enc = str(len(block)) + '.' + ''.join(table[(bits >> (6 * i)) & 63] for i in range(n))
setup = ('<DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system" '
         'audioDeviceRate="48000.0" audioDeviceBufferSize="512"/>')
with open(path, 'w') as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n'
            '  <VALUE name="audioSetup">\n    %s\n  </VALUE>\n'
            '  <VALUE name="shouldMuteInput" val="0"/>\n'
            '  <VALUE name="filterState" val="%s"/>\n</PROPERTIES>\n' % (setup, enc))
PY
}

# CPU ticks of a process tree: "<pid> <ticks> <name>" per process.
tree_ticks() { # <root pid>
  /usr/bin/python3 - "$1" <<'PY'
import os, sys
root = int(sys.argv[1])
kids, stat = {}, {}
for d in os.listdir('/proc'):
    if not d.isdigit():
        continue
    try:
        s = open('/proc/%s/stat' % d).read()
    except OSError:
        continue
    name = s[s.index('(') + 1:s.rindex(')')]
    f = s[s.rindex(')') + 2:].split()
    pid, ppid = int(d), int(f[1])
    stat[pid] = (int(f[11]) + int(f[12]), name)
    kids.setdefault(ppid, []).append(pid)
todo, seen = [root], []
while todo:
    p = todo.pop()
    if p in stat:
        seen.append(p)
    todo += kids.get(p, [])
for p in seen:
    print(p, stat[p][0], stat[p][1].replace(' ', '_'))
PY
}

# CPU ticks of the app's threads: "<tid> <ticks> <name>" per thread.
thread_ticks() {
  local t
  for t in /proc/"$app_pid"/task/*; do
    awk -v tid="${t##*/}" '{ s = $0; sub(/^[^)]*\) /, "", s); split(s, f, " "); print tid, f[12] + f[13] }' \
      "$t/stat" 2>/dev/null
  done
}

# Share of one core over the window, in total and by process name; then the app's by thread.
measure() { # <label>
  local before after tbefore tafter g
  before="$(tree_ticks "$app_pid")"
  tbefore="$(thread_ticks)"
  sleep "$secs"
  if [ -n "${KST_FACE_LOAD_SHOTS:-}" ] && g=($(page_size)); then
    mkdir -p "$KST_FACE_LOAD_SHOTS"
    import -window root -crop "${g[0]}x${g[1]}+${g[2]}+${g[3]}" \
      "$KST_FACE_LOAD_SHOTS/$(echo "$1" | tr -c 'a-z0-9\n' '-' | tr -s '-' | sed 's/^-//' | cut -c1-40).png" 2>/dev/null
  fi
  after="$(tree_ticks "$app_pid")"
  tafter="$(thread_ticks)"
  /usr/bin/python3 - "$1" "$secs" "$(getconf CLK_TCK)" "$before" "$after" <<'PY'
import sys
label, secs, hz = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
def parse(t):
    return {int(l.split()[0]): (int(l.split()[1]), l.split()[2]) for l in t.splitlines() if l.strip()}
b, a = parse(sys.argv[4]), parse(sys.argv[5])
by = {}
for pid, (t, name) in a.items():
    by[name] = by.get(name, 0) + t - b.get(pid, (0, name))[0]
share = lambda t: 100.0 * t / hz / secs
total = sum(by.values())
parts = ', '.join('%s %.1f %%' % (n, share(t)) for n, t in sorted(by.items(), key=lambda x: -x[1]) if t > 0)
print('%-44s %6.1f %% of one core  (%s)' % (label, share(total), parts))
PY
  /usr/bin/python3 - "$app_pid" "$secs" "$(getconf CLK_TCK)" "$tbefore" "$tafter" <<'PY'
import sys, os
pid, secs, hz = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
parse = lambda t: {l.split()[0]: int(l.split()[1]) for l in t.splitlines() if l.strip()}
b, a = parse(sys.argv[4]), parse(sys.argv[5])
def name(tid):
    try:
        return open('/proc/%s/task/%s/comm' % (pid, tid)).read().strip()
    except OSError:
        return ''
parts = {'message thread': 0, 'timer thread': 0, 'other threads': 0}
for tid, t in a.items():
    d = t - b.get(tid, 0)
    k = 'message thread' if tid == pid else 'timer thread' if name(tid) == 'JUCE Timer' else 'other threads'
    parts[k] += d
print('%-44s %s' % ('', ', '.join('%s %.1f %%' % (k, 100.0 * v / hz / secs) for k, v in parts.items())))
PY
}

# Memory of the editor's processes, proportional set size (shared pages split between the processes
# that map them): the app, the web view helper and WebKit's web and network processes, and the editor's
# tree (the helper and WebKit's processes) in total, with the number of helpers running.
memory() { # [label]
  /usr/bin/python3 - "${1:-}" "$(tree_ticks "$app_pid")" <<'PY'
import sys
label, tree = sys.argv[1], [l.split() for l in sys.argv[2].splitlines() if l.strip()]
def pss(pid):
    try:
        for l in open('/proc/%s/smaps_rollup' % pid):
            if l.startswith('Pss:'):
                return int(l.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0
by = {}
for pid, _, name in tree:
    n = {'Kestrow': 'app', 'kestrow-webview': 'helper', 'WebKitWebProces': 'web',
         'WebKitNetworkPr': 'network'}.get(name, name)
    by[n] = by.get(n, 0.0) + pss(pid)
editor = sum(v for k, v in by.items() if k != 'app')
helpers = sum(1 for _, _, name in tree if name == 'kestrow-webview')
print('%-44s %6.1f MB PSS for the editor, %d helper(s)  (%s)' % (label, editor, helpers,
      ', '.join('%s %.1f MB' % (k, v) for k, v in sorted(by.items(), key=lambda x: -x[1]))))
PY
}

# The page window (the largest window of the web view helper) as "W H X Y".
page_size() {
  local helper best="" area=0 w
  helper=$(pgrep -P "$app_pid" -x kestrow-webview | head -n1)
  [ -n "$helper" ] || return 1
  for w in $(xdotool search --pid "$helper" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)" || continue
    if [ $((WIDTH * HEIGHT)) -gt $area ]; then area=$((WIDTH * HEIGHT)); best="$WIDTH $HEIGHT $X $Y"; fi
  done
  [ $area -gt 10000 ] && echo "$best"
}

# The app's own window: the largest window of its process.
app_window() {
  local best="" area=0 w
  for w in $(xdotool search --pid "$app_pid" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)" || continue
    if [ $((WIDTH * HEIGHT)) -gt $area ]; then area=$((WIDTH * HEIGHT)); best=$w; fi
  done
  [ -n "$best" ] && echo "$best"
}

# The page has drawn: the page area is not one plain colour.
page_drawn() {
  local g
  g=($(page_size)) || return 1
  import -window root -crop "${g[0]}x${g[1]}+${g[2]}+${g[3]}" "$work/shot.ppm" 2>/dev/null || return 1
  /usr/bin/python3 - "$work/shot.ppm" <<'PY'
import sys, numpy as np
data = open(sys.argv[1], 'rb').read()
p = data.split(maxsplit=4)
W, H = int(p[1]), int(p[2])
img = np.frombuffer(p[4], dtype=np.uint8)[:W * H * 3].reshape(-1, 3)
sys.exit(0 if len(np.unique(img, axis=0)) >= 200 else 1)
PY
}

start_app() { # <chain> <bypass> [modules switched off]
  local home="$work/home"
  rm -rf "$home" "$work/data" && mkdir -p "$home"
  write_settings "$home" "$1" "$2" "${3:-0}"
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$work/data" "$app" > "$work/app.log" 2>&1 &
  app_pid=$!
  wait_for 90 page_size >/dev/null || fail "no page window: $(tail -5 "$work/app.log")"
  wait_for 90 page_drawn || fail "the page stayed blank"
  jack_port_of() { jack_lsp 2>/dev/null | grep -q '^Kestrow:in_1$'; }
  wait_for 30 jack_port_of || fail "the app did not join JACK: $(tail -5 "$work/app.log")"
  sleep 4   # warm-up: first layout, fonts, medallions
}

stop_app() {
  kill -TERM "$app_pid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null
  app_pid=""
}

start_sine() {
  jack_simple_client > "$work/sine.log" 2>&1 &
  sine_pid=$!
  sine_ports() { jack_lsp 2>/dev/null | grep -q '^jack_simple_client:output2$'; }
  wait_for 20 sine_ports || fail "no sine client"
  jack_connect jack_simple_client:output1 Kestrow:in_1 && jack_connect jack_simple_client:output2 Kestrow:in_2 \
    || fail "cannot connect the sine to the app"
  sleep 1
}

stop_sine() {
  kill -TERM "$sine_pid" 2>/dev/null
  wait "$sine_pid" 2>/dev/null
  sine_pid=""
}

# Chooses 150 % in the page's window-size menu (top right) with the pointer and keys, then waits for
# the window to take that size.
size_150() {
  local sz g try
  is_150() { sz=($(page_size)) && [ "${sz[0]} ${sz[1]}" = "1860 1230" ]; }
  for try in 1 2 3; do
    g=($(page_size))
    xdotool mousemove $((g[2] + 1190)) $((g[3] + 41)) click 1
    sleep 1
    xdotool key Down Down Down Return
    wait_for 10 is_150 && break
    xdotool key Escape
  done
  is_150 || fail "the window did not go to 150 %: $(page_size)"
  sleep 3
}

DEFAULT="eq,comp,sat,verb,limit"
ALL="gate,denoise,eq,comp,deess,sat,tape,afilter,fxboard,delay,verb,limit"
echo "face-load: $app, ${secs} s windows, $(nproc) cores"

if [[ "$cases" == *a* ]]; then
  start_app "$DEFAULT" 1
  measure "(a) at rest: rack bypassed, no input"
  stop_app
fi
if [[ "$cases" == *f* ]]; then
  start_app "$DEFAULT" 0
  measure "(f) fresh start: default chain, no input"
  memory
  stop_app
fi
if [[ "$cases" == *s* ]]; then
  start_app "$DEFAULT" 0 1
  measure "(s) still: every module off, no input"
  stop_app
fi
if [[ "$cases" == *b* ]]; then
  start_app "$DEFAULT" 0
  start_sine
  measure "(b) default chain, sine playing"
  memory
  stop_sine
  stop_app
fi
if [[ "$cases" == *h* ]]; then
  start_app "$DEFAULT" 0
  start_sine
  win=$(app_window) || fail "no app window"
  memory "(h) before unmapping"
  xdotool windowunmap "$win"
  t0=$(date +%s)
  sleep 2
  measure "(h) window unmapped, sine playing"
  memory "(h) unmapped $(( $(date +%s) - t0 )) s"
  left=$((t0 + 33 - $(date +%s)))
  [ $left -gt 0 ] && sleep $left
  memory "(h) unmapped $(( $(date +%s) - t0 )) s"
  t1=$(date +%s)
  xdotool windowmap "$win"
  wait_for 90 page_drawn || fail "the face did not come back"
  memory "(h) mapped again, the face back within $(( $(date +%s) - t1 + 1 )) s"
  sleep 2
  measure "(h) mapped again, sine playing"
  stop_sine
  stop_app
fi
if [[ "$cases" == *c* ]]; then
  start_app "$ALL" 0
  start_sine
  measure "(c) all twelve, sine playing, 100 %"
  size_150
  measure "(c) all twelve, sine playing, 150 %"
  memory
  stop_sine
  stop_app
fi
