#!/usr/bin/env bash
# Writes tests/golden/golden.txt from this checkout's build: run it only where the modules' output is
# meant to change, and say why in the commit.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="${BUILD_DIR:-$here/build}"
"$here/scripts/build.sh" >/dev/null
cmake --build "$dir" --target test_golden
KST_GOLDEN_WRITE="$here/tests/golden/golden.txt" "$dir/tests/golden/test_golden" --gtest_brief=1
echo "make-golden: wrote tests/golden/golden.txt"
