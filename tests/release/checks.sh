# shellcheck shell=bash
# Sourced by the release suite's checks: the shell tests' check and eventually, a temporary
# folder $work removed at the end, a skip without root, and the run of a command in a network of
# its own with only loopback, so that a server's port meets no other.
# shellcheck source=tests/support/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A check that makes roots, users or networks is skipped (status 77) without root.
needs_root() { [ "$(id -u)" = 0 ] || { echo "skipped: $(basename "$0") needs root"; exit 77; }; }
in_own_network() { # in_own_network COMMAND...
  unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
}
fails() { ! "$@"; }  # fails COMMAND...
quietly() { "$@" >/dev/null 2>&1; }  # quietly COMMAND...
finish() { exit $((failures > 0)); }
