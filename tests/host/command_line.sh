#!/bin/sh
# Usage: command_line.sh <kst_editor_cycle> <Kestrow.lv2> <pass-through.lv2>
# The life-cycle host's command line. Each wrong one in the first table gets the usage on standard error and
# a non-zero exit. Each mode of the second that opens an editor, given a plug-in without one (the
# pass-through bundle), fails with what it says then and prints no means. A right one runs: Kestrow's editor
# opened and closed once, with its means.
set -u
tool=$1
kestrow=$2
pass=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0

# run <words>: the tool run with the words, K standing for Kestrow's bundle, P for the pass-through bundle
# and '' for an empty argument; its exit status in $rc, its output in $dir/out and $dir/err.
run() {
  n=$#
  for w in "$@"; do
    case $w in
      K) w=$kestrow ;;
      P) w=$pass ;;
      "''") w="" ;;
    esac
    set -- "$@" "$w"
  done
  shift "$n"
  "$tool" "$@" </dev/null >"$dir/out" 2>"$dir/err"
  rc=$?
}

fail() {
  echo "FAILED: $1"
  sed 's/^/  out: /' "$dir/out"
  sed 's/^/  err: /' "$dir/err"
  failed=1
}

# Counts and times that are not numbers above 0 (counts whole), seeds that are not whole numbers from 0,
# words a mode does not take, options without their value or without --rounds.
while read -r line; do
  set -f
  # shellcheck disable=SC2086
  run $line
  set +f
  if [ "$rc" -eq 0 ] || ! grep -q '^usage:' "$dir/err"; then
    fail "'$line' ended with $rc, and the usage was$(grep -q '^usage:' "$dir/err" || echo ' not') given"
  else
    echo "refused: $line ($(head -n1 "$dir/err"))"
  fi
done <<'EOF'
K cycles 1
K abc
K ''
K 0
K -3
K 2.5
K 1e3
K 3 abc
K 3 0
K 3 -5
K 3 nan
K 3 inf
K 3 1e400
K 3 300 7
K hide abc
K hide 0
K hide -1
K rest x
K rest 0
K closed 3s
K closed 0
K descriptors bogus
K beside
K beside K bogus
K beside K global more
--rounds abc K
--rounds 0 K
--rounds -2 K
--rounds 99999999999 K
--rounds K
--rounds 3 --editor-every x K
--rounds 3 --editor-every 0 K
--rounds 3 --seed x K
--rounds 3 --seed -1 K
--rounds 3 --seed 1.5 K
--rounds 3 --seed 99999999999 K
--rounds 3 K rest 3
--rounds 3 K --bogus
--seed 2 K
--editor-every 2 K 3
EOF

# A plug-in without an editor, in each mode that opens one (quick ones): a failure that says so, no means.
while read -r line; do
  words=${line%% | *}
  said=${line#* | }
  set -f
  # shellcheck disable=SC2086
  run $words
  set +f
  if [ "$rc" -eq 0 ] || ! grep -qF "$said" "$dir/err" || grep -q '^usage:' "$dir/err" || grep -q 'mean' "$dir/out"; then
    fail "'$words' with no editor ended with $rc; it must fail saying '$said', with no means"
  else
    echo "failed as it should: $words ($said)"
  fi
done <<'EOF'
P 1 1 | no editor: nothing was measured
P hide 1 | no editor: nothing was measured
--rounds 2 --editor-every 1 P | no editor on an editor round
P descriptors | no editor in a window of the host's
EOF

# A right command line runs the tool: Kestrow's editor opened and closed once.
run K 1 1
if [ "$rc" -ne 0 ] || ! grep -q '^LV2 Kestrow$' "$dir/out" || ! grep -q '^mean open [0-9.]* ms' "$dir/out"; then
  fail "'K 1 1' ended with $rc; it must run Kestrow's editor once and print the means"
else
  echo "ran: K 1 1 ($(grep '^mean open' "$dir/out"))"
fi

[ "$failed" -eq 0 ] && echo "every command line went as it should"
exit "$failed"
