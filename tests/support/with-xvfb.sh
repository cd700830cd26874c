#!/bin/sh
# Runs a command on a virtual X display of its own and ends that display on every path.
#
# Usage: with-xvfb.sh [-s WxHxD] command [args...]
#
# The tests' display: a free display number that the server picks itself (no race between test runs),
# a cookie of its own, no reset when the last client goes (a scanned plug-in closing the only connection
# must not take the display from under the next window), and the server stopped and waited for before
# the scratch folder goes, whatever the command did. The command's exit status is passed on; 125 says the
# display never came up.
set -u
screen=1280x1024x24
if [ "${1:-}" = "-s" ]; then screen=$2; shift 2; fi
[ $# -gt 0 ] || { echo "usage: with-xvfb.sh [-s WxHxD] command [args...]" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/kst-xvfb.XXXXXX") || exit 125
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null
    # The server leaves within a second; a server that will not is killed outright.
    i=0
    while kill -0 "$server" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
    kill -KILL "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The server reads its cookies once, at start, whatever display they name; the clients' entry is
# written for the display the server picked.
cookie=$(mcookie) || exit 125
xauth -q -f "$dir/server" add :0 MIT-MAGIC-COOKIE-1 "$cookie" >/dev/null 2>&1 || exit 125
: >"$dir/display"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset -auth "$dir/server" \
  3>"$dir/display" >"$dir/server.log" 2>&1 &
server=$!

# The server writes its display number once it takes connections.
i=0
until grep -q '^[0-9][0-9]*$' "$dir/display" 2>/dev/null; do
  if ! kill -0 "$server" 2>/dev/null || [ $i -ge 600 ]; then
    echo "with-xvfb.sh: the virtual display did not come up within 30 s" >&2
    cat "$dir/server.log" >&2
    exit 125
  fi
  sleep 0.05
  i=$((i + 1))
done
display=":$(head -n1 "$dir/display")"
xauth -q -f "$dir/client" add "$display" MIT-MAGIC-COOKIE-1 "$cookie" >/dev/null 2>&1 || exit 125

DISPLAY=$display XAUTHORITY="$dir/client" "$@"
exit $?
