#!/bin/sh
# Each plug-in binary given must be marked to stay loaded once loaded (NODELETE in its dynamic section's
# flags): a host's unloading must not take away the X error handler or the statics that outlive an instance.
set -u
[ $# -gt 0 ] || { echo "usage: stays_loaded.sh binary..." >&2; exit 2; }
status=0
for bin in "$@"; do
  if [ ! -f "$bin" ]; then
    echo "$bin: missing"; status=1; continue
  fi
  flags=$(readelf -d "$bin" | grep 'FLAGS_1') || flags=""
  case "$flags" in
    *NODELETE*) echo "$bin: stays loaded ($flags)" ;;
    *) echo "$bin: not marked to stay loaded (FLAGS_1: ${flags:-none})"; status=1 ;;
  esac
done
exit $status
