#!/bin/sh
# Usage: exports.sh <format> <binary> [<format> <binary>...], format lv2 or vst3.
# Each plug-in binary exports its format's entry points and nothing else: every symbol its dynamic symbol
# table defines must be one of them, none may be GNU-unique (such a symbol binds to another binary's copy
# even when the host opens each binary on its own), and each entry point must be there (a table without them
# was not the plug-in's).
set -u
[ $# -ge 2 ] || { echo "usage: exports.sh <lv2|vst3> <binary>..." >&2; exit 2; }

entry_points() {
  case "$1" in
    lv2) echo "lv2_descriptor lv2ui_descriptor" ;;   # the plug-in's and its editor's descriptor
    vst3) echo "GetPluginFactory ModuleEntry ModuleExit" ;;
    *) return 1 ;;
  esac
}

status=0
while [ $# -ge 2 ]; do
  format=$1 bin=$2
  shift 2
  if ! wanted=$(entry_points "$format"); then
    echo "$format: not a plug-in format"; status=1; continue
  fi
  if [ ! -f "$bin" ]; then
    echo "$bin: missing"; status=1; continue
  fi
  if ! table=$(nm -D --defined-only "$bin"); then
    echo "$bin: its dynamic symbol table could not be read"; status=1; continue
  fi
  # Lines of nm: value, type, name (a name may carry its version after @).
  count=$(printf '%s\n' "$table" | awk 'NF >= 3' | wc -l)
  extra=$(printf '%s\n' "$table" | awk -v wanted="$wanted" '
    BEGIN { n = split(wanted, w, " "); for (i = 1; i <= n; ++i) ok[w[i]] = 1 }
    NF >= 3 { name = $3; sub(/@.*/, "", name); if (!(name in ok)) print name }')
  unique=$(printf '%s\n' "$table" | awk 'NF >= 3 && $2 == "u" { print $3 }')
  missing=""
  for e in $wanted; do
    printf '%s\n' "$table" | awk -v e="$e" 'NF >= 3 { n = $3; sub(/@.*/, "", n); if (n == e) f = 1 } END { exit !f }' \
      || missing="$missing $e"
  done
  echo "$bin ($format): $count exported symbols"
  if [ -n "$extra" ]; then
    echo "  $(printf '%s\n' "$extra" | wc -l) of them are not $format entry points ($wanted); the first 40:"
    printf '%s\n' "$extra" | head -n 40 | c++filt | sed 's/^/    /'
    status=1
  fi
  if [ -n "$unique" ]; then
    echo "  $(printf '%s\n' "$unique" | wc -l) GNU-unique symbols:"
    printf '%s\n' "$unique" | c++filt | sed 's/^/    /'
    status=1
  fi
  if [ -n "$missing" ]; then
    echo "  entry points missing:$missing"
    status=1
  fi
  [ -n "$extra$unique$missing" ] || echo "  only its entry points: $wanted"
done
if [ $# -ne 0 ]; then
  echo "$1: a format with no binary"; status=1
fi
exit $status
