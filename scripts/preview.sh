#!/usr/bin/env bash
# Builds the browser preview when needed and serves it on 127.0.0.1 at a free port; prints the address.
# The build folder is build/ (or $BUILD_DIR). Stop with Ctrl+C.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="${BUILD_DIR:-$here/build}"
case "$dir" in /*) ;; *) dir="$here/$dir" ;; esac
if ! command -v node >/dev/null 2>&1; then
  echo "preview: node is needed to serve the page" >&2
  exit 1
fi
if [ ! -f "$dir/CMakeCache.txt" ]; then
  gen=()
  if command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi
  cmake -S "$here" -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$dir" --target kst_preview --parallel "${JOBS:-$(nproc)}"
exec node "$here/scripts/preview-server.mjs" "$dir/web/preview"
