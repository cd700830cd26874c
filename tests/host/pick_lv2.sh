#!/bin/sh
# Usage: pick_lv2.sh <kst_editor_cycle> <Kestrow.lv2> <other.lv2>
# Puts Kestrow's LV2 bundle and another one side by side in a new folder and runs a few rounds of the
# life-cycle host on each bundle there: each run must take the plug-in its bundle names (Kestrow for
# Kestrow.lv2, "Pass Through" for the other), whichever plug-in the LV2 host happens to meet first.
set -u
tool=$1
kestrow=$(cd "$2" && pwd)
other=$(cd "$3" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ln -s "$kestrow" "$dir/Kestrow.lv2"
ln -s "$other" "$dir/$(basename "$other")"

# run <bundle> <expected first line>
run() {
  out=$("$tool" --rounds 3 --seed 1 "$1" 2>&1)
  rc=$?
  printf '%s\n' "$out"
  if [ $rc -ne 0 ]; then
    echo "FAILED: the host ended with $rc on $1"
    exit 1
  fi
  if ! printf '%s\n' "$out" | grep -q "^$2: 3 rounds, seed 1\$"; then
    echo "FAILED: the host did not run '$2' from $1"
    exit 1
  fi
}

run "$dir/Kestrow.lv2" "LV2 Kestrow"
run "$dir/$(basename "$other")" "LV2 Pass Through"
echo "each bundle ran its own plug-in"
