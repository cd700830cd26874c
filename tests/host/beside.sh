#!/bin/sh
# Usage: beside.sh <kst_editor_cycle> <LV2 binary> <VST3 binary>
# Both plug-in binaries in one host process, each made into an instance and run (the life-cycle host's beside
# mode), the first opened into the global scope as some hosts open plug-ins, in both orders, and then both
# opened on their own. The dynamic loader says every binding it makes (LD_DEBUG=bindings): no reference of one
# binary may be bound to a definition in the other, or the second's calls would run the first's code and use
# its data. Each binary must have been seen binding (to the C library at least), and each instance must have
# run.
set -u
tool=$1
lv2=$(realpath "$2") || exit 1
vst3=$(realpath "$3") || exit 1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0

# run <name> <first binary> <second binary> [global]
run() {
  name=$1 first=$2 second=$3
  shift 3
  rm -f "$dir"/bind.*
  out=$(LD_DEBUG=bindings LD_DEBUG_OUTPUT="$dir/bind" "$tool" "$first" beside "$second" "$@" 2>&1)
  rc=$?
  printf '%s\n' "$out" | sed "s/^/  /"
  failed=""
  [ $rc -eq 0 ] || failed="the host ended with $rc"
  # The binaries whose instances gave sound (finite), as the paths they are.
  ran=$(printf '%s\n' "$out" | sed -n 's/.* ran from \(.*\): [0-9]* blocks of noise, output energy [0-9.e+-]*, state .*/\1/p' |
        while read -r path; do realpath "$path"; done)
  for bin in "$first" "$second"; do
    printf '%s\n' "$ran" | grep -qxF "$bin" || failed="${failed:+$failed; }no instance of $bin ran"
  done
  # Every pair of files in a binding (referencing, defining), counted, with one symbol as an example:
  # "binding file <from> [n] to <to> [n]: normal symbol `<name>'".
  cat "$dir"/bind.* 2>/dev/null | awk '
    /binding file / {
      from = $0; sub(/.*binding file /, "", from); sub(/ \[[0-9]+\] to .*/, "", from)
      to = $0; sub(/.*\] to /, "", to); sub(/ \[[0-9]+\]: .*/, "", to)
      sym = $0; sub(/.*symbol `/, "", sym); sub(/'"'"'.*/, "", sym)
      key = from "\t" to; n[key]++; if (!(key in example)) example[key] = sym
    }
    END { for (k in n) print n[k] "\t" k "\t" example[k] }' > "$dir/pairs"
  # The files named there, each as the path it is (the loader names a file as it was opened).
  seen_first=0 seen_second=0 cross=0
  while IFS="$(printf '\t')" read -r count from to sym; do
    f=$(realpath "$from" 2>/dev/null) || f=$from
    t=$(realpath "$to" 2>/dev/null) || t=$to
    [ "$f" = "$first" ] && seen_first=$((seen_first + count))
    [ "$f" = "$second" ] && seen_second=$((seen_second + count))
    if { [ "$f" = "$first" ] && [ "$t" = "$second" ]; } || { [ "$f" = "$second" ] && [ "$t" = "$first" ]; }; then
      cross=$((cross + count))
      echo "  $count references of $f bound into $t, for one: $(printf '%s\n' "$sym" | c++filt)"
    fi
  done < "$dir/pairs"
  if [ $seen_first -eq 0 ] || [ $seen_second -eq 0 ]; then
    failed="${failed:+$failed; }the loader reported no binding of $([ $seen_first -eq 0 ] && echo "$first" || echo "$second"): nothing was checked"
  fi
  [ $cross -eq 0 ] || failed="${failed:+$failed; }$cross bindings from one plug-in binary into the other"
  if [ -n "$failed" ]; then
    echo "$name: FAILED: $failed"
    status=1
  else
    echo "$name: $seen_first bindings of the first binary and $seen_second of the second, none into the other"
  fi
}

run "LV2 opened globally, then VST3" "$lv2" "$vst3" global
run "VST3 opened globally, then LV2" "$vst3" "$lv2" global
run "LV2 and VST3, each on its own" "$lv2" "$vst3"
exit $status
