# shellcheck shell=bash
# Sourced by the release suite's checks: one line a check, "ok - ..." or "FAIL - ...", counted in
# $failures; a bounded wait for a condition that another process brings about; and the run of a
# command in a network of its own with only loopback, so that a server's port meets no other.
failures=0

check() { # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok - $1"; else echo "FAIL - $1"; failures=$((failures + 1)); fi
}
# The limit is far above what a start takes, under emulation on a busy machine of two cores.
eventually() { # eventually COMMAND...: true once COMMAND is, within 120 s
  local tries=1200
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}
in_own_network() { # in_own_network COMMAND...
  unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
}
fails() { ! "$@"; }  # fails COMMAND...
quietly() { "$@" >/dev/null 2>&1; }  # quietly COMMAND...
finish() { exit $((failures > 0)); }
