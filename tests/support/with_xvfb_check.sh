#!/bin/sh
# The tests' virtual display: the command's status comes back, the display outlives its last client
# (a server that resets would drop what the first client left on it), and when the command is done
# neither the server nor its scratch folder is left, whether the command passed or failed.
# Usage: with_xvfb_check.sh [display runner]   (the runner defaults to with-xvfb.sh beside this file)
set -u
run="${1:-$(dirname "$0")/with-xvfb.sh}"
fail() { echo "FAIL: $*"; exit 1; }
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT

for want in 0 3; do
  # The second client comes only once the server has closed the first one'"'"'s connection (its sockets
  # back to those it had before any client): a server that resets does so then, and a client that came
  # sooner would keep it from resetting at all.
  "$run" sh -c '
    server=$(pgrep -f -n "^Xvfb .*-auth $(dirname "$XAUTHORITY")/")
    echo "display $DISPLAY"
    echo "auth $XAUTHORITY"
    echo "server $server"
    sockets() { ls -l "/proc/$server/fd" 2>/dev/null | grep -c "socket:"; }
    alone=$(sockets)
    xprop -root -f KST_MARK 8s -set KST_MARK kept || exit 90
    i=0
    while [ "$(sockets)" -gt "$alone" ]; do
      [ $i -ge 600 ] && { echo "the server kept the first client for 30 s after it left"; exit 92; }
      sleep 0.05; i=$((i + 1))
    done
    xprop -root KST_MARK | grep -q kept || { echo "the display was reset after its last client left"; exit 91; }
    exit '"$want" >"$out" 2>&1
  rc=$?
  cat "$out"
  [ "$rc" -eq "$want" ] || fail "the command ended with $want, the runner with $rc"
  auth=$(sed -n 's/^auth //p' "$out")
  server=$(sed -n 's/^server //p' "$out")
  [ -n "$server" ] || fail "no server was seen"
  i=0
  while kill -0 "$server" 2>/dev/null; do
    [ $i -ge 100 ] && fail "the display server $server is still running after its command ended"
    sleep 0.05; i=$((i + 1))
  done
  [ -e "$auth" ] && fail "the display's scratch files are left: $auth"
done
echo "display runner: status passed on, no reset, nothing left"
