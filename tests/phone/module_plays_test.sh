#!/usr/bin/env bash
# The module as unpacked from its zip, with its real marlune-plays under the emulator: what
# marlunectl, action.sh and the module's description make of a real count.db (duplicate rows,
# a NULL name), and the plain message without a store. The service itself is a stand-in.
#
#   module_plays_test.sh MODULE_ZIP EMULATOR
set -euo pipefail
[ "${MARLUNE_SANDBOX:-}" = 1 ] || { echo "run me through tests/sandbox.sh" >&2; exit 2; }

zip=$1
emulator=$2
module=/tmp/module
failures=0
check() { # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok - $1"; else echo "FAIL - $1"; failures=$((failures + 1)); fi
}

rm -rf "$module" /sdcard && mkdir -p "$module" /sdcard/marlune
python3 "$(dirname "$0")/unpack_module.py" "$zip" "$module"
# Without a kernel that runs AArch64 programs by itself, the emulator runs the real one.
mv "$module/marlune-plays" "$module/marlune-plays.aarch64"
printf '#!/bin/sh\nexec %s %s "$@"\n' "$emulator" "$module/marlune-plays.aarch64" \
  >"$module/marlune-plays"
chmod +x "$module/marlune-plays"
ctl() { sh "$module/marlunectl" "$@"; }

check "without a store, plays says so and fails" \
  test "$(ctl plays 2>&1; echo "status $?")" = "marlune-plays: no plays recorded yet: there is no \
/sdcard/marlune/count.db (the service makes it at its first start)
status 1"

sqlite3 /sdcard/marlune/count.db "CREATE TABLE count (musicname TEXT, count INTEGER);
  INSERT INTO count VALUES ('Clair de Lune, Debussy, Suite', 12), (NULL, 40),
  ('Gymnopédie No. 1, Satie, Music', 3), ('Clair de Lune, Debussy, Suite', 12);"
check "plays prints the real program's table" test "$(ctl plays)" = "Plays  Song
   12  Clair de Lune, Debussy, Suite
    3  Gymnopédie No. 1, Satie, Music"
check "plays takes a relative path from the caller's directory" \
  test "$(cd /sdcard && ctl plays marlune/count.db)" = "$(ctl plays)"
check "plays --json prints its JSON" test "$(ctl plays --json)" = \
  '[{"name": "Clair de Lune, Debussy, Suite", "plays": 12}, {"name": "Gymnop\u00e9die No. 1, Satie, Music", "plays": 3}]'
check "the action button lists the plays" \
  grep -qxF "   12  Clair de Lune, Debussy, Suite" <<<"$(sh "$module/action.sh")"
# A stand-in for the service, which only has to run: the description is written at its start.
printf '#!/bin/sh\nwhile :; do sleep 1; done\n' >"$module/marlune"
ctl start >/dev/null
for _ in $(seq 100); do grep -q '^description=\[Running' "$module/module.prop" && break; sleep 0.1; done
ctl stop >/dev/null
check "the description counts the plays of the real table" \
  grep -qx "description=\[Stopped; 15 plays recorded\] Counts .*" "$module/module.prop"
exit $((failures > 0))
