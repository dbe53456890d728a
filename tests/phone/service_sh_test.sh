#!/usr/bin/env bash
# shellcheck disable=SC2317 # the helpers below are called through check and eventually
# The module's service.sh on a simulated phone, in the sandbox, run by SHELL (dash, mksh as on
# Android, or "busybox sh"): stand-ins for getprop, for the service and for sleep (which logs
# each pause and holds the restart pause until the test lets it go) show the wait for boot and
# storage, the start, the restart after an exit, and the log limit.
#
#   service_sh_test.sh SERVICE_SH SHELL...
set -euo pipefail
[ "${MARLUNE_SANDBOX:-}" = 1 ] || { echo "run me through tests/sandbox.sh" >&2; exit 2; }

service_sh=$1
shell=("${@:2}")
phone=/tmp/phone
log=/sdcard/marlune/marlune.log
log_limit=1048576
failures=0

check() { # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok - $1"; else echo "FAIL - $1"; failures=$((failures + 1)); fi
}
eventually() { # eventually COMMAND...: true once COMMAND is, within 10 s
  local tries=200
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    /bin/sleep 0.05
  done
}
starts() { cat "$phone/starts" 2>/dev/null || echo 0; }
started_times() { [ "$(starts)" = "$1" ]; }
log_has() { grep -qxF -- "$1" "$log" 2>/dev/null; }
log_has_line_like() { grep -qx -- "$1" "$log" 2>/dev/null; }
slept() { grep -qxF -- "sleep $1" "$phone/sleeps" 2>/dev/null; }

rm -rf "$phone" /sdcard
mkdir -p "$phone/bin" "$phone/module"
cp "$service_sh" "$phone/module/service.sh"

cat >"$phone/bin/getprop" <<EOF
#!/bin/sh
[ "\$1" = sys.boot_completed ] && cat $phone/boot_completed 2>/dev/null
exit 0
EOF
cat >"$phone/bin/sleep" <<EOF
#!/bin/sh
echo "sleep \$*" >>$phone/sleeps
if [ "\$1" = 60 ]; then
  until [ -e $phone/resume ]; do /bin/sleep 0.05; done
  rm -f $phone/resume
else
  /bin/sleep 0.05
fi
EOF
# The service's stand-in: without key.txt it ends at once like the real one; with it, it
# writes more than the log may hold and then runs on.
cat >"$phone/module/marlune" <<EOF
#!/bin/sh
start=\$((\$(cat $phone/starts 2>/dev/null || echo 0) + 1))
echo "\${MSSERVER-unset}" >$phone/msserver.\$start
echo \$start >$phone/starts
if [ ! -e /sdcard/marlune/key.txt ]; then echo "Key not exist"; exit 1; fi
awk 'BEGIN { for (i = 1; i <= 1300; i++) printf "line %04d %01000d\n", i, 0 }'
echo "last line"
exec /bin/sleep 600
EOF
chmod +x "$phone/bin/"* "$phone/module/marlune"

started=$(date +%s%N)
# A session of its own, so that the end of the test can stop everything service.sh left running.
PATH="$phone/bin:$PATH" setsid "${shell[@]}" "$phone/module/service.sh" &
session=$!
trap 'kill -KILL -- "-$session" 2>/dev/null || true' EXIT
wait "$session"
check "service.sh returns at once" test $((($(date +%s%N) - started) / 1000000)) -lt 2000

check "it polls the boot state every 5 s" eventually slept 5
/bin/sleep 0.5
check "no start before boot has completed" started_times 0

echo 1 >"$phone/boot_completed"
/bin/sleep 0.5
check "no start before shared storage is mounted" started_times 0

mkdir -p /sdcard/Android
check "it starts the service once storage is there" eventually started_times 1
check "the exit is logged" \
  eventually log_has "service.sh: marlune ended with status 1; next start in 60 s"
check "the start is logged with its time" \
  log_has_line_like "service.sh: starting marlune at [0-9-]* [0-9:]*"
check "the service's output is logged" log_has "Key not exist"
check "without server.txt MSSERVER is not set" test "$(cat $phone/msserver.1)" = unset
check "it pauses a minute before the next start" eventually slept 60
/bin/sleep 0.3
check "no start during the pause" started_times 1

printf 'my key' >/sdcard/marlune/key.txt
printf 'https://status.example.org\r\n' >/sdcard/marlune/server.txt
touch "$phone/resume"
check "it starts the service again after the pause" eventually started_times 2
check "the key added meanwhile is used: the service runs on" eventually log_has "last line"
check "MSSERVER is the first line of server.txt" \
  test "$(cat $phone/msserver.2)" = https://status.example.org

size=$(wc -c <"$log")
check "the log stays under its limit ($size bytes)" test "$size" -le $log_limit
check "the log kept its newest half" test "$size" -ge $((log_limit / 2 - 1100))
check "the log starts at a whole line" \
  test "$(head -n 1 "$log" | grep -cx 'line [0-9]\{4\} 0\{1000\}')" = 1
check "the oldest lines are gone" test "$(grep -c 'Key not exist' "$log")" = 0

exit $((failures > 0))
