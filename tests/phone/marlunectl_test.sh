#!/usr/bin/env bash
# shellcheck disable=SC2317 # the helpers below are called through check and eventually
# marlunectl, action.sh and uninstall.sh on a simulated phone (tests/phone/fake_phone.sh), run
# by SHELL (dash, mksh or "busybox sh"): start, stop, one instance, status with and without the
# user's files and for each catalogue choice, the plays recorded, the growing pause between starts
# on the phone's clock, a pause that a wall-clock step does not stretch, disable and remove
# (undone) in the module directory, the description in module.prop, and the usage.
#
#   marlunectl_test.sh MODULE_SOURCE_DIR SHELL...
set -euo pipefail
# shellcheck source=tests/phone/fake_phone.sh
. "$(dirname "$0")/fake_phone.sh" "$@"
workdir=/sdcard/marlune
key="key-that-must-not-show"
server="https://user:secret@status.example.org"

running() { [ "$(services)" = 1 ] && [ "$(supervisors)" = 1 ]; }
disabled_and_waiting() { [ "$(services)" = 0 ] && [ "$(supervisors)" = 1 ]; }
status_says() { ctl status | grep -xF -- "$1" >/dev/null; }
status_like() { ctl status | grep -x -- "$1" >/dev/null; }
description_like() { grep -qx -- "description=$1" "$module/module.prop"; }
# The values of "next start in N s" in the log, one line.
pauses() { sed -n 's/.*; next start in \([0-9]*\) s$/\1/p' "$phone/logcat" | tr '\n' ' '; }

# module.prop's catalogueSource and catalogueHost | the working directory: none, empty, with
# music.db or with server.txt holding the rest | the line
copy="copy one to $workdir/music.db"
music_db_cases=(
  "host catalogue.example.org|none|music.db: missing: downloaded from catalogue.example.org when a song first plays"
  "by-hand|none|music.db: missing: this build downloads none; copy one to /sdcard/marlune/music.db"
  "host catalogue.example.org:8443|empty|music.db: missing: downloaded from catalogue.example.org:8443 when a song first plays"
  "by-hand|empty|music.db: missing: this build downloads none; $copy"
  "host catalogue.example.org|music.db|music.db: present"
  "by-hand|music.db|music.db: present"
  "status-server|music.db|music.db: present"
  "status-server|none|music.db: missing: none is downloaded without server.txt; copy one to /sdcard/marlune/music.db"
  "status-server|empty|music.db: missing: none is downloaded without server.txt; $copy"
  "status-server|server.txt $server/base?x#y|music.db: missing: downloaded from your status server status.example.org when a song first plays"
  "status-server|server.txt HTTPS://[::1]:8443|music.db: missing: downloaded from your status server [::1]:8443 when a song first plays"
  "status-server|server.txt https://a\$(reboot)|music.db: missing: downloaded from your status server when a song first plays"
  "status-server|server.txt http://user:secret@status.example.org|music.db: missing: none is downloaded from an http:// status server; $copy"
  "status-server|server.txt https:///status.example.org|music.db: missing: none is downloaded, as server.txt holds no https:// address; $copy"
  "status-server|server.txt status.example.org|music.db: missing: none is downloaded, as server.txt holds no https:// address; $copy"
  "status-server|server.txt|music.db: missing: none is downloaded, as server.txt holds no https:// address; $copy"
)
for case in "${music_db_cases[@]}"; do
  IFS='|' read -r prop made line <<<"$case"
  read -r source host <<<"$prop"
  sed -i -e "s/^catalogueSource=.*/catalogueSource=$source/" -e "s/^catalogueHost=.*/catalogueHost=$host/" \
    "$module/module.prop"
  rm -rf "$workdir"
  [ "$made" = none ] || mkdir -p "$workdir"
  [ "$made" != music.db ] || : >"$workdir/music.db"
  content=${made#server.txt}
  [ "$content" = "$made" ] || printf '%s\n' "${content# }" >"$workdir/server.txt"
  check "status, catalogueSource=$source catalogueHost=$host and $made: $line" status_says "$line"
done
rm "$workdir/server.txt"
ln -s /dev/null "$workdir/server.txt"
check "status, server.txt refused: none is downloaded" \
  status_says "music.db: missing: none is downloaded while server.txt is refused; $copy"
rm "$workdir/server.txt"
printf '%s\n' "$server" >"$workdir/server.txt"
check "status shows nothing of server.txt's user-info" eval '! ctl status | grep -q secret'
rm -rf "$workdir"

mkdir -p "$workdir"
check "status before any start: stopped, nothing present" status_says "Service: stopped"
check "status without key.txt" status_says "key.txt: missing"
check "status without server.txt" status_says "server.txt: missing"
check "no restarts yet" status_says "Restarts: 0"
check "no plays recorded yet" status_says "Plays recorded: 0"

# Regression: the description said "1 plays recorded".
# What marlune-plays prints (\n for a line end) | the description's count | the status line
cp "$module/marlune-plays" "$phone/marlune-plays.15"
plays_cases=(
  "Plays  Song\n    1  A, B, C\n|; 1 play recorded|Plays recorded: 1"
  "Plays  Song\n    2  A, B, C\n    1  D, E, Music\n|; 3 plays recorded|Plays recorded: 3"
  "Plays  Song\n|; 0 plays recorded|Plays recorded: 0"
  "||Plays recorded: 0"
)
for case in "${plays_cases[@]}"; do
  IFS='|' read -r tallies counted line <<<"$case"
  printf '#!/bin/sh\nprintf "%s"\n' "$tallies" >"$module/marlune-plays"
  ctl refresh
  check "tallies '$tallies': the description" description_like "\[Stopped$counted\] Counts .*"
  check "and status: $line" status_says "$line"
done
cp "$phone/marlune-plays.15" "$module/marlune-plays"

printf '%s' "$key" >"$workdir/key.txt"
printf '%s\n' "$server" >"$workdir/server.txt"
printf 'play\n' >"$phone/modes"
check "start says so" test "$(ctl start)" = "Marlune started."
check "the service runs" eventually running
check "a second start finds it running" test "$(ctl start)" = "Marlune is already running."
ctl start >/dev/null & ctl start >/dev/null & wait
/bin/sleep 0.5
check "starts side by side leave one supervisor and one service" running
check "the service was started once" started_times 1
check "status: running since" eventually status_like "Service: running since [0-9-]* [0-9:]* (pid [0-9]*)"
check "status names the working directory" status_says "Working directory: $workdir"
check "status with key.txt" status_says "key.txt: present"
check "status with server.txt" status_says "server.txt: present"
check "status: the last play" eventually status_like "Last play: [0-9-]* [0-9:]* Clair de Lune, Debussy, Suite"
check "status: the last reason" eventually status_says "Last reason: Can't reach the server."
output=$(ctl status)
check "status never shows the key or the server's user-info" \
  test "$(grep -cE "$key|user|secret" <<<"$output")" = 0
check "the play is in Android's log" \
  eventually holds_line "$phone/logcat" "Marlune: Clair de Lune, Debussy, Suite has been played."
check "the description tells the state and the plays" \
  description_like "\[Running since [0-9-]* [0-9:]*; 15 plays recorded\] Counts the songs .*"
check "log prints the log's last lines" test "$(ctl log 2)" = \
  "$(printf '%s\n' "Marlune: Clair de Lune, Debussy, Suite has been played." "marlune: Can't reach the server.")"
check "plays prints the tallies" test "$(ctl plays | sed -n 2p)" = "   12  Clair de Lune, Debussy, Suite"
check "the action button shows status and plays" \
  test "$(run_module_script action.sh | grep -cE '^(Service: running|Most played:|   12  Clair)')" = 3

check "stop says so" test "$(ctl stop)" = "Marlune stopped."
check "stop leaves nothing running" no_service_left
check "status: stopped" status_says "Service: stopped"
check "the description says stopped" description_like "\[Stopped; 15 plays recorded\] Counts .*"
check "a second stop finds nothing" test "$(ctl stop)" = "Marlune is not running."
check "restart starts it again" eventually test "$(ctl restart | tail -n 1)" = "Marlune started."
check "running after restart" eventually running

orphan=$(ctl status | sed -n 's/^Service: running since .* (pid \([0-9]*\))$/\1/p')
kill -KILL "$(supervisor_pids)"
ctl start >/dev/null
check "a start after its supervisor was killed ends the service left behind" \
  eventually test ! -e "/proc/$orphan"
check "and leaves one service running" eventually running

touch "$module/disable"
disabled_at=$(now)
check "disable stops the service" eventually disabled_and_waiting
stopped=$(cat "$phone/stopped_at")
# One look at the module directory (2 s), then the service's own end on TERM, which a slow
# machine may stretch to the 5 s after which it is killed.
check "within seconds on the phone's clock ($((stopped - disabled_at)) s)" \
  test $((stopped - disabled_at)) -le 7
check "status: disabled" eventually status_like "Service: stopped: disabled in the manager.*"
check "the description says disabled" description_like "\[Stopped: disabled in the manager; .*"
starts_before=$(starts)
rm "$module/disable"
check "enabling again starts the service at once" eventually started_times $((starts_before + 1))
check "and it runs" eventually running

# A removal can be undone in the manager before the reboot: the supervisor keeps watching.
touch "$module/remove"
check "remove stops the service; its supervisor keeps watching" eventually disabled_and_waiting
check "status: removed" eventually status_like "Service: stopped: removed in the manager.*"
check "the description says removed" eventually description_like "\[Stopped: removed, gone .*"
starts_before=$(starts)
rm "$module/remove"
check "undoing the removal starts the service again" eventually started_times $((starts_before + 1))
check "and it runs" eventually running
touch "$module/remove"
eventually disabled_and_waiting || :
ctl stop >/dev/null
starts_before=$(starts)
check "start on a removed module says it waits for an undo" test "$(ctl start)" = \
  "Marlune is removed in the manager: it starts again if the removal is undone."
check "and starts nothing until then" eventually disabled_and_waiting
rm "$module/remove"
check "until the undo" eventually started_times $((starts_before + 1))

ctl start >/dev/null
check "running before uninstalling" eventually running
uninstalled=$(run_module_script uninstall.sh)
check "uninstall.sh stops the service" no_service_left
check "uninstall.sh says the user's files are kept" \
  grep -q "Your files on shared storage .* are kept" <<<"$uninstalled"

rm "$workdir/key.txt"
ctl start >/dev/null
check "status: failing, with the reason" eventually status_like \
  "Service: failing: ended with status 1 (Key not exist); next start at [0-9-]* [0-9:]*"
check "the description says failing and why" eventually \
  description_like "\[Failing: ended with status 1 (Key not exist), next start at .*"
# Regression: while failing with the service's unprefixed "Key not exist", the last reason
# stayed the one before.
check "status: the last reason is the failing one" status_says "Last reason: Key not exist"
ctl stop >/dev/null
printf '%s' "$key" >"$workdir/key.txt"
# A run that gave its reason before its last line keeps that reason.
echo download-fails >"$phone/modes"
ctl start >/dev/null
check "status: failing, with its last line" eventually status_like \
  "Service: failing: ended with status 1 (Could not download the database.); next start at .*"
check "and the reason it gave as the last reason" \
  status_says "Last reason: the catalogue download failed: no answer"
ctl stop >/dev/null

# The growing pause: eleven quick ends, one run of an hour, then quick ends again. Each start
# comes the run's length and the announced pause after the one before, on the phone's clock as
# the supervisor logs it.
: >"$phone/logcat"
echo 0 >"$phone/starts"
{ for _ in $(seq 11); do echo "exit 1"; done; echo "run-for 3600"
  for _ in 1 2 3; do echo "exit 1"; done; echo run; } >"$phone/modes"
MARLUNE_POLL_SECONDS=60 ctl start >/dev/null
check "fifteen new starts" eventually started_times 16
check "the pause doubles from 10 s to 30 min, and starts again after an hour of running" \
  test "$(pauses)" = "10 20 40 80 160 320 640 1280 1800 1800 1800 10 20 40 80 "
mapfile -t times < <(sed -n 's/^starting marlune at //p' "$phone/logcat" |
  while read -r day time; do /bin/date -u -d "$day $time" +%s; done)
mapfile -t ran < <(sed -n 's/.* after \([0-9]*\) s; next start in.*/\1/p' "$phone/logcat")
read -ra announced <<<"$(pauses)"
for index in "${!announced[@]}"; do
  expected=$((ran[index] + announced[index]))
  check "start $((index + 2)) comes ${ran[index]} + ${announced[index]} s after the one before" \
    test $((times[index + 1] - times[index])) = "$expected"
done
check "status counts the restarts" eventually status_says "Restarts: 15"
check "the hour-long run lasted an hour" test "${ran[11]}" -ge 3600

# The wall clock stepped 10 hours back within a pause of 10 s (network time after boot) does not
# stretch it: pauses are measured on the clock since boot.
ctl stop >/dev/null
echo 0 >"$phone/starts"
printf 'exit 1\nrun\n' >"$phone/modes"
echo 36000 >"$phone/step_back_at_pause"
before=$(now)
ctl start >/dev/null
check "a pause ends on time though the wall clock steps back in it" eventually started_times 2
check "the wall clock did step back ($before, then $(now))" test "$(now)" -lt "$before"

# The usage: asked for, on standard output with status 0; after a wrong command, on standard
# error with status 2.
# The arguments | the status | the stream that holds the usage
usage_cases=("--help|0|out" "-h|0|out" "|2|err" "bogus|2|err" "log ten|2|err" "set idle|2|err"
  "catalogue|2|err")
for case in "${usage_cases[@]}"; do
  IFS='|' read -r arguments expected stream <<<"$case"
  read -ra words <<<"$arguments"
  status=0
  ctl "${words[@]}" >"$phone/out" 2>"$phone/err" || status=$?
  check "'$arguments' ends with status $expected (got $status)" test "$status" = "$expected"
  other=err
  [ "$stream" = out ] || other=out
  check "and prints the usage on std$stream" \
    grep -q "^usage: marlunectl start | stop | restart | status | " "$phone/$stream"
  check "and nothing on std$other" test ! -s "$phone/$other"
done

exit $((failures > 0))
