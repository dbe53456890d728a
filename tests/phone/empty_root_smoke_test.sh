#!/usr/bin/env bash
# The packaged service in a root that holds only the binary, cacert.pem and the emulator: no
# loader, no shared library, no /etc, no Android root. It must start all the same, find no
# working directory, print both messages, end with status 1 and leave the root as it was.
#
#   empty_root_smoke_test.sh MODULE_ZIP EMULATOR
set -euo pipefail
[ "${MARLUNE_SANDBOX:-}" = 1 ] || { echo "run me through tests/sandbox.sh" >&2; exit 2; }

zip=$1
emulator=$2
root=$(mktemp -d)
python3 - "$zip" "$root" <<'PYTHON'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    for name in ("marlune", "cacert.pem"):
        path = archive.extract(name, sys.argv[2])
        os.chmod(path, (archive.getinfo(name).external_attr >> 16) & 0o7777)
PYTHON
cp "$emulator" "$root/emulator"
before=$(ls -A "$root")

status=0
output=$(chroot "$root" /emulator /marlune 2>"$root.errors") || status=$?
errors=$(cat "$root.errors")

failures=0
check() { # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok - $1"; else echo "FAIL - $1"; failures=$((failures + 1)); fi
}
expected=$'Path not found.\nPath not found and could not be created.'
check "it prints both messages" test "$output" = "$expected"
check "it says on standard error why no candidate served" \
  test "${errors#marlune: No working directory could be found or made: /sdcard/marlune: }" != "$errors"
check "it ends with status 1 (got $status)" test "$status" = 1
check "it leaves the root as it was" test "$(ls -A "$root")" = "$before"
[ "$output" = "$expected" ] || printf 'its output:\n%s\n' "$output"
printf 'its standard error:\n%s\n' "$errors"
exit $((failures > 0))
