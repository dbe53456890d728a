#!/usr/bin/env bash
# shellcheck disable=SC2317 # the helpers below are called through check and eventually
# marlunectl's commands beside the supervisor, run by SHELL on a simulated phone
# (tests/phone/fake_phone.sh): set idle-pause (kept, validated, applied by a restart, given to the
# service as MARLUNE_IDLE_PAUSE_MS, shown by status), now and catalogue refresh (the companion's
# lines and status, run in the working directory, bounded in time, missing; refresh with MSSERVER
# from server.txt), and overview (the
# page's one command: status, plays as one line, the log's last lines).
#
#   marlunectl_companions_test.sh MODULE_SOURCE_DIR SHELL...
set -euo pipefail
# shellcheck source=tests/phone/fake_phone.sh
. "$(dirname "$0")/fake_phone.sh" "$@"
export MARLUNE_NOW_SECONDS=1 MARLUNE_REFRESH_SECONDS=1
workdir=/sdcard/marlune
running() { [ "$(services)" = 1 ] && [ "$(supervisors)" = 1 ]; }
status_says() { ctl status | grep -xF -- "$1" >/dev/null; }
none_left() { [ "$(processes_with /bin/sh "$module/$1")" = 0 ]; }
# Stand-ins for the companions: each records where it ran and its MSSERVER, prints
# $phone/NAME.out and ends with the status in $phone/NAME.status, or never answers (ignoring
# TERM) while $phone/NAME.hang is there.
for name in marlune-now marlune-refresh; do
  # shellcheck disable=SC2016 # expanded by the stand-in
  printf '#!/bin/sh\npwd >%s\necho "${MSSERVER-unset}" >%s\n[ ! -e %s ] || { trap "" TERM; while :; do /bin/sleep 1; done; }\ncat %s\nexit "$(cat %s)"\n' \
    "$phone/$name.dir" "$phone/$name.msserver" "$phone/$name.hang" "$phone/$name.out" \
    "$phone/$name.status" >"$module/$name"
  chmod +x "$module/$name"
  echo 0 >"$phone/$name.status"
done
printf 'Playing: Clair de Lune, Debussy, Suite\nCatalogue: has it: Clair de Lune\n' >"$phone/marlune-now.out"
printf 'Catalogue refreshed: 3 songs\n' >"$phone/marlune-refresh.out"

check "catalogue refresh without a working directory says so" test \
  "$(ctl catalogue refresh 2>&1 >/dev/null; echo "status $?")" = "marlunectl: catalogue not refreshed: there is no working directory yet (made at the first start)
status 1"

mkdir -p "$workdir"
printf 'key' >"$workdir/key.txt"
echo play >"$phone/modes"
check "status before any choice: no idle pause" status_says "Idle pause: off"
ctl start >/dev/null
check "the service runs" eventually running
check "without a choice MARLUNE_IDLE_PAUSE_MS is not set" eventually test -e "$phone/idle_pause.1"
check "(it is not)" test "$(cat "$phone/idle_pause.1")" = unset

# The choice | the status line | MARLUNE_IDLE_PAUSE_MS of the service it restarts
choices=("1000|Idle pause: 1000 ms|1000" "1|Idle pause: 1 ms|1" "10000|Idle pause: 10000 ms|10000"
  "off|Idle pause: off|unset")
for case in "${choices[@]}"; do
  IFS='|' read -r choice line expected <<<"$case"
  before=$(starts)
  check "set idle-pause $choice says so" test "$(ctl set idle-pause "$choice" | head -n 1)" = "$line"
  check "set idle-pause $choice restarts the service" eventually started_times $((before + 1))
  check "which gets MARLUNE_IDLE_PAUSE_MS=$expected" \
    test "$(cat "$phone/idle_pause.$((before + 1))")" = "$expected"
  check "status: $line" status_says "$line"
  check "one service runs" eventually running
done
before=$(starts)
ctl set idle-pause 250 >/dev/null
eventually started_times $((before + 1)) || :
for refused in 0 10001 01000 -5 abc "1000 ms" "" 1e3; do
  before=$(starts)
  status=0
  ctl set idle-pause "$refused" >/dev/null 2>&1 || status=$?
  check "set idle-pause '$refused' is refused (status $status)" test "$status" = 2
  check "and changes nothing" status_says "Idle pause: 250 ms"
  check "nor restarts" started_times "$before"
done
ctl stop >/dev/null
check "set while stopped says when it applies" \
  test "$(ctl set idle-pause 700 | tail -n 1)" = "It applies at the next start."
before=$(starts)
ctl start >/dev/null
check "the next start applies it" eventually started_times $((before + 1))
check "(700)" test "$(cat "$phone/idle_pause.$((before + 1))")" = 700

# The companions: their lines and status, in the working directory.
for command in now "catalogue refresh"; do
  name=marlune-now
  [ "$command" = now ] || name=marlune-refresh
  read -ra words <<<"$command"
  check "$command prints $name's lines" test "$(ctl "${words[@]}")" = "$(cat "$phone/$name.out")"
  check "$command runs it in the working directory" test "$(cat "$phone/$name.dir")" = "$workdir"
  echo 1 >"$phone/$name.status"
  status=0
  ctl "${words[@]}" >/dev/null || status=$?
  check "$command ends with its status (got $status)" test "$status" = 1
  touch "$phone/$name.hang"
  status=0
  within "$module/marlunectl" "${words[@]}" >/dev/null 2>"$phone/errors" || status=$?
  check "$command of a companion that never answers fails (status $status)" test "$status" != 0
  check "with the reason" holds_line "$phone/errors" "marlunectl: $name gave no answer within 1 s"
  check "and leaves no $name behind" eventually none_left "$name"
  rm "$phone/$name.hang"
  mv "$module/$name" "$module/$name.away"
  status=0
  ctl "${words[@]}" >/dev/null 2>"$phone/errors" || status=$?
  check "$command without $name fails (status $status)" test "$status" = 1
  check "and says so" holds_line "$phone/errors" "marlunectl: $name is not in this module"
  mv "$module/$name.away" "$module/$name"
done

# catalogue refresh downloads from where the service would: MSSERVER from server.txt's line (its
# CR dropped), never the caller's.
# server.txt: a line, none or a link | the MSSERVER marlune-refresh gets
refresh_servers=("line https://status.example.org/base|https://status.example.org/base"
  "none|unset" "link|unset")
echo 0 >"$phone/marlune-refresh.status"
for case in "${refresh_servers[@]}"; do
  IFS='|' read -r given expected <<<"$case"
  rm -f "$workdir/server.txt"
  case $given in
    line*) printf '%s\r\n' "${given#line }" >"$workdir/server.txt" ;;
    link) ln -s /dev/null "$workdir/server.txt" ;;
  esac
  MSSERVER=https://caller.example.org ctl catalogue refresh >/dev/null
  check "catalogue refresh, server.txt $given: MSSERVER=$expected" \
    test "$(cat "$phone/marlune-refresh.msserver")" = "$expected"
done
rm -f "$workdir/server.txt"

# overview: the status lines, --plays--, the JSON on one line, --log--, the log's last 40 lines.
# shellcheck disable=SC2016 # expanded by the stand-in
printf '#!/bin/sh\n[ "$1" = --json ] || exit 3\nprintf "[{\\"name\\": \\"A\\", \\"plays\\": 12},\\n{\\"name\\": \\"B\\", \\"plays\\": 3}]\\n"\n' \
  >"$module/marlune-plays"
for line in $(seq 60); do echo "old line $line"; done >>"$workdir/marlune.log"
expected="$(ctl status)
--plays--
[{\"name\": \"A\", \"plays\": 12}, {\"name\": \"B\", \"plays\": 3}]
--log--
$(ctl log 40)"
check "overview prints status, plays on one line and the log's last 40 lines" \
  test "$(ctl overview)" = "$expected"
check "(40 of them)" test "$(ctl overview | sed '1,/^--log--$/d' | wc -l)" = 40
printf '#!/bin/sh\necho "marlune-plays: no plays recorded yet" >&2\nexit 1\n' >"$module/marlune-plays"
check "overview with no plays gives the reason as the plays line" \
  test "$(ctl overview | sed -n '/^--plays--$/{n;p;}')" = "marlune-plays: no plays recorded yet"
exit $((failures > 0))
