#!/usr/bin/env bash
# Starts a JACK server on its dummy driver, then
#  1. runs the standalone app under a virtual display until its audio callback has processed one
#     second of audio (KST_SELFTEST_SECONDS) and it quits by itself, and checks that it kept its
#     state in its settings file;
#  2. loads the LV2 bundle in jalv against the same server and lists its controls.
# Everything started here is stopped on exit.
# Usage: app_selftest.sh <standalone executable> <LV2 bundle folder> <LV2 URI>
set -uo pipefail

app="$1"
bundle="$2"
uri="$3"

work="$(mktemp -d /tmp/kst-app-selftest.XXXXXX)"
server="kst-selftest-$$"
jack_pid=""
app_pid=""

cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
    kill -TERM -- "-$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
  fi
  if [ -n "$jack_pid" ] && kill -0 "$jack_pid" 2>/dev/null; then
    kill -TERM "$jack_pid" 2>/dev/null
    wait "$jack_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do
    [ -f "$f" ] && { echo "--- $(basename "$f")"; tail -n 40 "$f"; }
  done
  exit 1
}

# Waits until the given process has ended or the deadline (seconds) has passed; 0 when it ended.
wait_gone() {
  local pid="$1" deadline=$((SECONDS + $2))
  while kill -0 "$pid" 2>/dev/null; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.2
  done
  return 0
}

export HOME="$work/home"            # the app's settings file and caches stay in the scratch folder
export JACK_DEFAULT_SERVER="$server"
export JACK_NO_AUDIO_RESERVATION=1
mkdir -p "$HOME"

jackd -n "$server" -r -t 10000 -d dummy -r 48000 -p 512 >"$work/jackd.log" 2>&1 &
jack_pid=$!
jack_wait -s "$server" -w -t 60 >/dev/null 2>&1 || fail "the JACK server did not come up"

# 1. The standalone app, in its own process group so that it can be stopped whole.
setsid env KST_SELFTEST_SECONDS=1 "$(dirname "$0")/../support/with-xvfb.sh" "$app" >"$work/app.log" 2>&1 &
app_pid=$!
wait_gone "$app_pid" 120 || fail "the app did not quit within 120 s"
wait "$app_pid"
rc=$?
app_pid=""
[ "$rc" -eq 0 ] || fail "the app exited with $rc"
grep -q "^KST_SELFTEST ok" "$work/app.log" || fail "the app did not report processed audio"
grep -q 'name="filterState"' "$HOME/.config/Kestrow.settings" 2>/dev/null \
  || fail "the app kept no state in its settings file"
echo "standalone: $(grep '^KST_SELFTEST ok' "$work/app.log")"

# 2. The LV2 bundle in a host: jalv reads commands until its input ends.
printf 'controls\n' | LV2_PATH="$(dirname "$bundle")" timeout -k 5 60 jalv -n "kst-lv2-$$" "$uri" \
  >"$work/jalv.log" 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "jalv exited with $rc"
grep -q "Plugin: *$uri" "$work/jalv.log" || fail "jalv did not load the plug-in"
grep -q "blend" "$work/jalv.log" || fail "jalv listed no parameter of the plug-in"
echo "lv2: loaded $uri"
exit 0
