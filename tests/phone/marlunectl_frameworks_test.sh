#!/usr/bin/env bash
# shellcheck disable=SC2317 # the helpers below are called through check and eventually
# marlunectl, uninstall.sh and an update of the module as the root frameworks handle them, run by
# SHELL on a simulated phone (tests/phone/fake_phone.sh): the supervisor's state outside the
# module directory, root's alone, taken over once from an old run/ and kept for the new version
# of an update; an update installed while the module is disabled (the installer then takes
# disable away) starts nothing; uninstall.sh forgets the state only when the module goes; and
# the live description also goes to KernelSU's module config through ksud, bounded in time.
#
#   marlunectl_frameworks_test.sh MODULE_SOURCE_DIR SHELL...
set -euo pipefail
# shellcheck source=tests/phone/fake_phone.sh
. "$(dirname "$0")/fake_phone.sh" "$@"
state=$MARLUNE_STATE_DIR
updated=$phone/updated # the new version's directory once the reboot has moved it in place
running() { [ "$(services)" = 1 ] && [ "$(supervisors)" = 1 ]; }
disabled_and_waiting() { [ "$(services)" = 0 ] && [ "$(supervisors)" = 1 ]; }
status_says() { ctl status | grep -xF -- "$1" >/dev/null; }
status_like() { ctl status | grep -x -- "$1" >/dev/null; }
description_like() { grep -qx -- "description=$1" "$module/module.prop"; }
new_ctl() { PATH="$phone/bin:$PATH" "${shell[@]}" "$updated/marlunectl" "$@"; }
new_uninstall() { PATH="$phone/bin:$PATH" "${shell[@]}" "$updated/uninstall.sh" >/dev/null; }

# ksud with module config, as KernelSU has it: each call recorded as KSU_MODULE|ARGUMENTS.
# shellcheck disable=SC2016 # expanded by the stand-in
printf '#!/bin/sh\necho "$KSU_MODULE|$*" >>%s/ksud_calls\n' "$phone" >"$phone/bin/ksud"
chmod +x "$phone/bin/ksud"

# What a version before left in the module directory.
mkdir -p "$module/run" /sdcard/marlune
echo "2026-12-01 09:00:00 Old Song, Someone, Album" >"$module/run/last_play"
echo "Old reason." >"$module/run/last_reason"
printf 'key' >/sdcard/marlune/key.txt

check "the last play of an old run/ is taken over" \
  status_says "Last play: 2026-12-01 09:00:00 Old Song, Someone, Album"
check "and its last reason" status_says "Last reason: Old reason."
check "the state is root's alone (mode 700)" test "$(stat -c %a "$state")" = 700
rm -f "$state/last_reason"
echo "Stale." >"$module/run/last_reason"
check "an old run/ is taken over once, then ignored" status_says "Last reason: none"

echo play >"$phone/modes"
ctl set idle-pause 500 >/dev/null || :
ctl start >/dev/null
check "the service runs" eventually running
check "its play is kept" eventually status_like "Last play: [0-9-]* [0-9:]* Clair de Lune, Debussy, Suite"
check "nothing of the state is written in the module directory" \
  test "$(find "$module/run" -mindepth 1 -printf '%f ' | tr ' ' '\n' | sort | tr '\n' ' ')" = \
  "last_play last_reason "
check "ksud gets the live description for the module's id" eventually holds_like "$phone/ksud_calls" \
  "marlune|module config set override.description \[Running since [0-9-]* [0-9:]*\(; 15 plays recorded\)*\] Counts the songs .*"

# An update installed while the module is disabled: the installer makes the update flag, takes
# disable and remove away and copies the new module.prop over the old one.
touch "$module/disable"
check "disabled" eventually disabled_and_waiting
starts_before=$(starts)
touch "$module/update"
rm "$module/disable"
cp "$module_source/module.prop.in" "$module/module.prop"
/bin/sleep 1
check "the update installed while disabled does not start the old service" \
  started_times "$starts_before"
check "status says the update waits for the reboot" \
  eventually status_says "Service: stopped: an update is installed; the new version starts at the next reboot"
check "so does the description" \
  eventually description_like "\[Stopped: updated, the new version starts at the next reboot.*\] Counts .*"
ctl stop >/dev/null
check "start says so" test "$(ctl start)" = \
  "An update of Marlune is installed: the new version starts at the next reboot."
/bin/sleep 0.5
check "and starts nothing" started_times "$starts_before"
ctl stop >/dev/null

# The reboot: the new version replaces the module directory, run/ and all.
mkdir -p "$updated"
cp "$module_source/marlunectl" "$module_source/uninstall.sh" "$updated/"
cp "$module_source/module.prop.in" "$updated/module.prop"
check "the new version has the last play" \
  grep -qx "Last play: [0-9-]* [0-9:]* Clair de Lune, Debussy, Suite" <<<"$(new_ctl status)"
check "the last reason" grep -qxF "Last reason: Can't reach the server." <<<"$(new_ctl status)"
check "and the idle-pause choice" grep -qxF "Idle pause: 500 ms" <<<"$(new_ctl status)"

new_uninstall
check "uninstall.sh without remove (an update) keeps the state" test -s "$state/last_play"
touch "$updated/remove" "$updated/update"
new_uninstall
check "nor with an update waiting" test -s "$state/last_play"
rm "$updated/update"
new_uninstall
check "uninstall.sh of the removed module forgets the state" test ! -e "$state"

# A ksud that never answers and ignores TERM holds neither the start nor the stop (its time
# limit lowered to 1 s here).
rm "$module/update"
printf '#!/bin/sh\ntrap "" TERM\nwhile :; do /bin/sleep 1; done\n' >"$phone/bin/ksud"
export MARLUNE_HELPER_SECONDS=1
ctl start >/dev/null
check "with a ksud that never answers, the service starts" eventually running
check "and stop stops" test "$(within "$module/marlunectl" stop)" = "Marlune stopped."
no_ksud_left() { [ "$(processes_with /bin/sh "$phone/bin/ksud")" = 0 ]; }
check "no ksud outlives its time limit" eventually no_ksud_left
exit $((failures > 0))
