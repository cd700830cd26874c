# Sourced by scripts that start processes: wait_for <seconds> <command...> polls the command until it
# succeeds (status 0) or the deadline passes (status 1).
wait_for() {
  local end=$(( $(date +%s) + $1 )); shift
  until "$@"; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.2
  done
}
