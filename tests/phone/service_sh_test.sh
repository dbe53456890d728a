#!/usr/bin/env bash
# shellcheck disable=SC2317 # the helpers below are called through check and eventually
# The module's service.sh at boot on a simulated phone (tests/phone/fake_phone.sh), run by
# SHELL (dash, mksh as on Android, or "busybox sh" as the root frameworks run it): the wait for
# boot and storage, the start through marlunectl, MSSERVER from server.txt, the new start after
# an exit, the low priority, Android's log and the log limit.
#
#   service_sh_test.sh MODULE_SOURCE_DIR SHELL...
set -euo pipefail
# shellcheck source=tests/phone/fake_phone.sh
. "$(dirname "$0")/fake_phone.sh" "$@"
log=/sdcard/marlune/marlune.log
log_limit=1048576
slept() { grep -qxF -- "sleep $1" "$phone/sleeps" 2>/dev/null; }

started=$(date +%s%N)
# A session of its own, so that the test can tell when service.sh itself has returned.
PATH="$phone/bin:$PATH" setsid "${shell[@]}" "$module/service.sh" &
wait $!
check "service.sh returns at once" test $((($(date +%s%N) - started) / 1000000)) -lt 2000

check "it polls the boot state every 5 s" eventually slept 5
/bin/sleep 0.3
check "no start before boot has completed" started_times 0

echo 1 >"$phone/boot_completed"
/bin/sleep 0.3
check "no start before shared storage is mounted" started_times 0

mkdir -p /sdcard/Android
check "it starts the service once storage is there" eventually started_times 1
check "the exit is logged with the next pause" eventually holds_like "$log" \
  "marlunectl: marlune ended with status 1 after [0-9]* s; next start in 10 s"
check "the start is logged with its time" \
  holds_like "$log" "marlunectl: starting marlune at [0-9-]* [0-9:]*"
check "the service's output is logged" holds_line "$log" "Key not exist"
check "without server.txt MSSERVER is not set" test "$(cat $phone/msserver.1)" = unset
own_nice=$(cut -d' ' -f19 /proc/$$/stat)
check "the service runs at a low priority: nice 10 more than here" \
  test "$(cat $phone/nice.1)" = $((own_nice + 10 > 19 ? 19 : own_nice + 10))
check "the service runs in the background cpuset" \
  test "$(wc -l </dev/cpuset/background/tasks)" -ge 1
check "Android's log has the module's lines" eventually holds "$phone/logcat" "next start in 10 s"

echo flood >"$phone/modes"
# server.txt before key.txt: the first start that finds the key runs on, with what it read.
printf 'https://status.example.org\r\n' >/sdcard/marlune/server.txt
printf 'my key' >/sdcard/marlune/key.txt
check "the key added meanwhile is used: the service runs on" eventually holds_line "$log" "last line"
ran=$(sed -n 's/.*ended with status 1 after \([0-9]*\) s; next start in 10 s$/\1/p' "$phone/logcat" | head -n 1)
started_at() { /bin/date -u -d "$(sed -n "s/^starting marlune at //p" "$phone/logcat" | sed -n "$1p")" +%s; }
check "the next start comes ten seconds after the end, on the phone's clock" \
  test $(($(started_at 2) - $(started_at 1))) = $((ran + 10))
last_msserver_is() { [ "$(cat "$phone/msserver.$(starts)" 2>/dev/null)" = "$1" ]; }
check "MSSERVER is the first line of server.txt" \
  eventually last_msserver_is https://status.example.org

size=$(wc -c <"$log")
check "the log stays under its limit ($size bytes)" test "$size" -le $log_limit
check "the log kept its newest half" test "$size" -ge $((log_limit / 2 - 1100))
check "the log starts at a whole line" \
  test "$(head -n 1 "$log" | grep -cx 'line [0-9]\{4\} 0\{1000\}')" = 1
check "the oldest lines are gone" test "$(grep -c 'Key not exist' "$log")" = 0

exit $((failures > 0))
