#!/usr/bin/env bash
# Sets up, builds and starts the standalone app.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
exec "$here/build/Kestrow_artefacts/Release/Standalone/Kestrow" "$@"
