# shellcheck shell=bash
# Sourced by the shell tests: one line a check, "ok - ..." or "FAIL - ...", counted in $failures,
# and the one bounded wait for a condition that another process brings about.
failures=0

check() { # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok - $1"; else echo "FAIL - $1"; failures=$((failures + 1)); fi
}
# The limit is far above what a step takes, for a suite on a busy machine of two cores: a step
# that takes a second alone may take twenty there.
eventually() { # eventually COMMAND...: true once COMMAND is, within 60 s
  local tries=1200
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    /bin/sleep 0.05
  done
}
