# shellcheck shell=bash
# A simulated phone for the module's scripts, sourced by their tests inside the sandbox: the
# module's files in $module, and first on PATH stand-ins for getprop, Android's log, sh (the
# shell under test), and for date and sleep on clocks of the test's own (the wall clock and the
# one since boot, MARLUNE_UPTIME), so that pauses of half an hour pass in moments. Under busybox,
# its own timeout, as the root framework's busybox has. The service's stand-in follows
# $phone/modes.
#
#   . fake_phone.sh MODULE_SOURCE_DIR SHELL...
[ "${MARLUNE_SANDBOX:-}" = 1 ] || { echo "run me through tests/sandbox.sh" >&2; exit 2; }

module_source=$1
shell=("${@:2}")
phone=/tmp/phone
module=$phone/module
clock=$phone/clock
export MARLUNE_UPTIME=$phone/uptime
export MARLUNE_STATE_DIR=$phone/state
# shellcheck source=tests/support/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
holds() { grep -qF -- "$2" "$1" 2>/dev/null; }  # holds FILE TEXT
holds_line() { grep -qxF -- "$2" "$1" 2>/dev/null; }
holds_like() { grep -qx -- "$2" "$1" 2>/dev/null; }
starts() { cat "$phone/starts" 2>/dev/null || echo 0; }
started_times() { [ "$(starts)" = "$1" ]; }
now() { cat "$clock"; }
ctl() { PATH="$phone/bin:$PATH" "${shell[@]}" "$module/marlunectl" "$@"; }
run_module_script() { PATH="$phone/bin:$PATH" "${shell[@]}" "$module/$1"; }
# Runs a module script by the shell under test, failing after 30 s rather than hanging.
within() { PATH="$phone/bin:$PATH" timeout 30 "${shell[@]}" "$@"; }
# True when process $1 runs with $2 and $3 among its arguments (read without a new process, so
# that a sample of the process table is quick).
runs_with() {
  local arguments argument first='' second=''
  mapfile -d '' arguments 2>/dev/null <"/proc/$1/cmdline" || return 1
  for argument in "${arguments[@]}"; do
    [ "$argument" != "$2" ] || first=1
    [ "$argument" != "$3" ] || second=1
  done
  [ -n "$first" ] && [ -n "$second" ]
}
# The pids of the processes that run with $1 and $2 among their arguments, not counting the
# subshells of such a process.
pids_with() {
  local pid stat fields
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    runs_with "$pid" "$1" "$2" || continue
    read -r stat 2>/dev/null <"/proc/$pid/stat" || continue
    read -ra fields <<<"${stat##*) }"
    runs_with "${fields[1]}" "$1" "$2" || echo "$pid"
  done
}
# How many such processes ran at one moment: a scan of the process table takes a while, in which
# one may end and the next begin, so only those still there once the scan is over are counted.
processes_with() {
  local pid count=0
  for pid in $(pids_with "$@"); do
    if runs_with "$pid" "$1" "$2"; then count=$((count + 1)); fi
  done
  echo "$count"
}
supervisors() { processes_with "$module/marlunectl" supervise; }
supervisor_pids() { pids_with "$module/marlunectl" supervise; }
services() { processes_with /bin/sh "$module/marlune"; }
no_service_left() { [ "$(services)" = 0 ] && [ "$(supervisors)" = 0 ]; }

rm -rf "$phone" /sdcard /dev/cpuset
mkdir -p "$phone/bin" "$module" /dev/cpuset/background
touch /dev/cpuset/background/tasks
for file in marlunectl service.sh action.sh uninstall.sh module.prop.in; do
  cp "$module_source/$file" "$module/${file%.in}"
done
echo 1800000000 >"$clock"
echo "1000.00 3000.00" >"$MARLUNE_UPTIME"

cat >"$phone/bin/getprop" <<EOF
#!/bin/sh
[ "\$1" = sys.boot_completed ] && cat $phone/boot_completed 2>/dev/null
exit 0
EOF
# The log's stand-in arms $phone/step_back_at_pause once a pause is announced: the next sleep
# then steps the wall clock back by that many seconds, as network time may after boot.
cat >"$phone/bin/log" <<EOF
#!/bin/sh
[ "\$1" = -t ] && shift 2
echo "\$*" >>$phone/logcat
case "\$*" in *"next start in"*) mv $phone/step_back_at_pause $phone/step_back 2>/dev/null ;; esac
exit 0
EOF
cat >"$phone/bin/sh" <<EOF
#!/bin/sh
exec ${shell[*]} "\$@"
EOF
cat >"$phone/bin/sleep" <<EOF
#!/bin/sh
echo "sleep \$*" >>$phone/sleeps
back=0
if mv $phone/step_back $phone/step_back.\$\$ 2>/dev/null; then back=\$(cat $phone/step_back.\$\$); fi
echo \$((\$(cat $clock) + \${1%.*} - back)) >$clock.\$\$ && mv $clock.\$\$ $clock
read -r up idle <$MARLUNE_UPTIME
echo "\$((\${up%.*} + \${1%.*})).00 \$idle" >$MARLUNE_UPTIME.\$\$ && mv $MARLUNE_UPTIME.\$\$ $MARLUNE_UPTIME
/bin/sleep 0.01
EOF
cat >"$phone/bin/date" <<EOF
#!/bin/sh
case \$1 in
  +%s) cat $clock ;;
  -d) /bin/date -u "\$@" ;;
  *) /bin/date -u -d "@\$(cat $clock)" "\$@" ;;
esac
EOF
# The service's stand-in. It records its start, MSSERVER, MARLUNE_IDLE_PAUSE_MS and priority,
# then does what line N of $phone/modes says at its Nth start (the last line once there are
# fewer): "exit S" ends at once with status S; "run" runs until it is stopped; "run-for T" runs
# T seconds of the phone's clock; "play" records a play and a reason, then runs; "flood" writes
# more than the log may hold, then runs; "download-fails" ends like the real one when the
# catalogue download fails, its reason first. Without key.txt it ends at once like the real one.
cat >"$module/marlune" <<EOF
#!/bin/sh
start=\$((\$(cat $phone/starts 2>/dev/null || echo 0) + 1))
echo "\${MSSERVER-unset}" >$phone/msserver.\$start
echo "\${MARLUNE_IDLE_PAUSE_MS-unset}" >$phone/idle_pause.\$start
cut -d' ' -f19 /proc/\$\$/stat >$phone/nice.\$start
echo \$start >$phone/starts
if [ ! -e /sdcard/marlune/key.txt ]; then echo "Key not exist"; exit 1; fi
set -- \$(sed -n "1,\${start}p" $phone/modes 2>/dev/null | tail -n 1)
trap 'cat $clock >$phone/stopped_at; exit 143' TERM
case \$1 in
  exit) echo "marlune: the test ends me" >&2; exit "\$2" ;;
  run-for) until=\$((\$(cat $clock) + \$2))
    while [ "\$(cat $clock)" -lt "\$until" ]; do /bin/sleep 0.01; done; exit 0 ;;
  play) echo "Marlune: Clair de Lune, Debussy, Suite has been played."
    echo "marlune: Can't reach the server." >&2 ;;
  download-fails) echo "marlune: the catalogue download failed: no answer" >&2
    echo "Could not download the database."; exit 1 ;;
  flood) awk 'BEGIN { for (i = 1; i <= 1300; i++) printf "line %04d %01000d\n", i, 0 }'
    echo "last line" ;;
esac
while :; do /bin/sleep 0.05; done
EOF
# The companion program's stand-in: the tallies of a store holding 15 plays.
cat >"$module/marlune-plays" <<'EOF'
#!/bin/sh
printf 'Plays  Song\n   12  Clair de Lune, Debussy, Suite\n    3  Gymnopedie No. 1, Satie, Music\n'
EOF
chmod +x "$phone/bin/"* "$module/marlune" "$module/marlune-plays"
if [ "${shell[0]}" = busybox ]; then ln -s "$(command -v busybox)" "$phone/bin/timeout"; fi
# The sandbox ends every process left behind with it; stop the supervisor first all the same.
trap 'ctl stop >/dev/null 2>&1 || true' EXIT
