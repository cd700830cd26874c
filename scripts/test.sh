#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build's tests, then the sanitizer builds.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
export KST_BUILD_DIR="$here/build"
(cd "$here/build" && ctest --output-on-failure --timeout 900 -j "${JOBS:-$(nproc)}")
if [ -x "$here/scripts/test-extra.sh" ]; then "$here/scripts/test-extra.sh"; fi
