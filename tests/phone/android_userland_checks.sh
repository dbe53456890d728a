# shellcheck shell=sh
# The checks of android_userland_test.sh, made inside the Android-like root by its own sh (mksh):
# each prints "ok - WHAT" or "FAIL - WHAT". The module is in $1; $2 is how its scripts are run
# (empty: by sh, and marlunectl by its own #!/system/bin/sh, as a root shell runs it).
#
#   sh android_userland_checks.sh MODULE_DIR RUNNER
module=$1
run=$2
state=/data/adb/marlune # the supervisor's state, outside the module directory
workdir=/sdcard/marlune
logcat=/data/local/tmp/logcat
date_time='[0-9]\{4\}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'

check() { # check WHAT COMMAND...
  what=$1
  shift
  if "$@"; then echo "ok - $what"; else echo "FAIL - $what"; diagnose; fi
}
# What the supervisor was at when a check failed: its state, its files and the processes.
diagnose() {
  echo "  state: $(cat "$state/state" 2>/dev/null); $state/:" "$state"/*
  echo "  last log lines:"
  tail -n 3 "$workdir/marlune.log" | sed 's/^/    /'
  ps -o pid,ppid,stat,args | sed 's/^/  /'
}
# Runs the module's script $1 with the remaining arguments.
script() {
  name=$1
  shift
  if [ -z "$run" ] && [ "$name" = marlunectl ]; then
    "$module/$name" "$@"
  else
    # shellcheck disable=SC2086 # the runner's words, split on purpose
    ${run:-sh} "$module/$name" "$@"
  fi
}
eventually() { # true once COMMAND is, within 60 s
  tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || return 1
    sleep 0.1
  done
}
is() { [ "$1" = "$2" ] || { printf '  got: %s\n  wanted: %s\n' "$1" "$2"; return 1; }; }
has_line() { printf '%s\n' "$1" | grep -qx -- "$2" || { printf '  no line %s in:\n%s\n' "$2" "$1"; return 1; }; }
status_like() { script marlunectl status | grep -qx -- "$1"; }
description_like() { grep -qx -- "description=$1" "$module/module.prop"; }
log_starts_at_a_line() { head -n 1 "$workdir/marlune.log" | grep -qx 'line [0-9]\{4\} 0\{1000\}'; }
log_lost_its_oldest() { ! grep -q '^line 0001 ' "$workdir/marlune.log"; }
# The pid that holds the newest claim of the supervisor's role.
supervisor_pid() {
  newest=0
  for link in "$state"/supervisor.*; do
    [ "${link##*.}" -le "$newest" ] || newest=${link##*.}
  done
  holder=$(readlink "$state/supervisor.$newest")
  echo "${holder%%:*}"
}
service_pid() { script marlunectl status | sed -n 's/^Service: running since .* (pid \([0-9]*\))$/\1/p'; }

# The installer sources customize.sh with its functions defined as the frameworks define them
# (set_perm without its SELinux context, which this root lacks).
install() { # install ARCH: prints what the installer prints, then its status
  rm -rf /data/adb/modules_update && mkdir -p /data/adb/modules_update
  cp -r "$module" /data/adb/modules_update/marlune
  chmod 644 /data/adb/modules_update/marlune/marlune*
  # shellcheck disable=SC2016,SC2086 # expanded by the inner shell; the runner's words
  ${run:-sh} -c '
    ui_print() { echo "$1"; }
    abort() { ui_print "$1"; rm -rf "$MODPATH"; exit 1; }
    set_perm() { chown "$2:$3" "$1" && chmod "$4" "$1"; }
    set_perm_recursive() {
      find "$1" -type d | while read -r dir; do set_perm "$dir" "$2" "$3" "$4"; done
      find "$1" -type f -o -type l | while read -r file; do set_perm "$file" "$2" "$3" "$5"; done
    }
    ARCH=$1 API=34 MODPATH=/data/adb/modules_update/marlune
    . "$MODPATH/customize.sh"' sh "$1" 2>&1
  echo "status $?"
}
installed=$(install arm64)
check "customize.sh installs on arm64" has_line "$installed" \
  "- Make the folder /sdcard/marlune (the first boot also makes it) and put in it:"
# Regression: the companions that came after marlune-plays stayed as the installer left them, 0644.
check "customize.sh makes the programs executable" is \
  "$(cd /data/adb/modules_update/marlune &&
     stat -c %a marlune marlune-plays marlune-now marlune-refresh marlunectl | tr '\n' ' ')" \
  "755 755 755 755 755 "
refused=$(install arm)
check "customize.sh refuses another processor" has_line "$refused" \
  "! Marlune runs on arm64 (AArch64) phones only; this phone is arm."
check "and the installation fails" has_line "$refused" "status 1"

# Boot without key.txt: the service ends at once and the supervisor waits before the next start.
check "status before any start" is "$(script marlunectl status | head -n 1)" "Service: stopped"
started=$(date +%s)
script service.sh
check "service.sh returns at once" [ $(($(date +%s) - started)) -lt 3 ]
check "the supervisor tells the failure and the time of the next start" eventually status_like \
  "Service: failing: ended with status 1 (Key not exist); next start at $date_time"
check "the description says failing" eventually description_like \
  "\[Failing: ended with status 1 (Key not exist), next start at $date_time; 15 plays recorded\] .*"
check "status: the service's own unprefixed line is the last reason" \
  status_like "Last reason: Key not exist"
check "the start is in the log with its time" \
  grep -qx "marlunectl: starting marlune at $date_time" "$workdir/marlune.log"
check "the service's line is in the log" grep -qx "Key not exist" "$workdir/marlune.log"
check "the start is in Android's log" grep -qx "starting marlune at $date_time" "$logcat"
size=$(wc -c <"$workdir/marlune.log")
check "the log kept its newest half ($size bytes)" test "$size" -ge 520000 -a "$size" -le 1048576
check "the kept half starts at a whole line" log_starts_at_a_line
check "the oldest lines are gone" log_lost_its_oldest

printf 'my key' >"$workdir/key.txt"
check "restart says so" has_line "$(script marlunectl restart)" "Marlune started."
check "the real service runs" eventually status_like "Service: running since $date_time (pid [0-9]*)"
pid=$(service_pid)
own_nice=$(cut -d' ' -f19 /proc/$$/stat)
check "it runs at a low priority: nice 10 more than here" is "$(cut -d' ' -f19 "/proc/$pid/stat")" \
  $((own_nice + 10 > 19 ? 19 : own_nice + 10))
check "a second start finds it running" is "$(script marlunectl start)" "Marlune is already running."
check "the description says running and counts the plays" eventually description_like \
  "\[Running since $date_time; 15 plays recorded\] .*"
check "status: music.db present, the plays recorded" is \
  "$(script marlunectl status | grep -e '^music.db:' -e '^Plays recorded:')" "music.db: present
Plays recorded: 15"
check "status: key.txt present, no server.txt" is \
  "$(script marlunectl status | sed -n '3,4p')" "key.txt: present
server.txt: missing"
check "log prints the log's last line" is "$(script marlunectl log 1)" \
  "$(tail -n 1 "$workdir/marlune.log")"
check "plays prints the real program's table" is "$(script marlunectl plays)" "Plays  Song
   12  Clair de Lune, Debussy, Suite
    3  Gymnopédie No. 1, Satie, Music"
check "plays --json prints its JSON" is "$(script marlunectl plays --json)" \
  '[{"name": "Clair de Lune, Debussy, Suite", "plays": 12}, {"name": "Gymnop\u00e9die No. 1, Satie, Music", "plays": 3}]'
overview=$(script marlunectl overview)
check "overview has its sections" has_line "$overview" "--plays--"
check "and the plays as one line" is "$(printf '%s\n' "$overview" | sed -n '/^--plays--$/{n;p;}')" \
  '[{"name": "Clair de Lune, Debussy, Suite", "plays": 12}, {"name": "Gymnop\u00e9die No. 1, Satie, Music", "plays": 3}]'
check "and the log" has_line "$overview" "--log--"
check "now runs the real program" is "$(script marlunectl now)" "Playing: nothing
Catalogue: no entry with this display name"
catalogue=$(cat "$workdir/music.db")
check "catalogue refresh fails with no catalogue host in reach" eval '! script marlunectl catalogue refresh'
check "and keeps the catalogue" is "$(cat "$workdir/music.db")" "$catalogue"
check "set idle-pause restarts the service" has_line "$(script marlunectl set idle-pause 1000)" \
  "Marlune started."
check "status shows the idle pause" eventually status_like "Idle pause: 1000 ms"
check "and off again" has_line "$(script marlunectl set idle-pause off)" "Marlune started."
check "status shows it off" eventually status_like "Idle pause: off"
check "the service runs again" eventually status_like "Service: running since .*"
action=$(script action.sh)
check "the action button shows the state" has_line "$action" "Service: running since .*"
check "and the most played" has_line "$action" "   12  Clair de Lune, Debussy, Suite"

supervisor=$(supervisor_pid)
check "the supervisor runs in a session of its own" is "$(cut -d' ' -f6 "/proc/$supervisor/stat")" \
  "$supervisor"

touch "$module/disable"
check "disable stops the service" eventually status_like \
  "Service: stopped: disabled in the manager; it starts again once the module is enabled"
check "the description says disabled" eventually description_like "\[Stopped: disabled in the manager; .*"
rm "$module/disable"
check "enabling again starts it" eventually status_like "Service: running since .*"
pid=$(service_pid)

# A marlune-plays that never answers is ended by its time limit.
mv "$module/marlune-plays" "$module/marlune-plays.real"
printf '#!/system/bin/sh\nexec sleep 30\n' >"$module/marlune-plays"
chmod 755 "$module/marlune-plays"
hung=$(MARLUNE_PLAYS_SECONDS=1 script marlunectl plays 2>&1)
check "plays says when marlune-plays gave no answer in time" has_line "$hung" \
  "marlunectl: marlune-plays gave no answer within 1 s"
mv "$module/marlune-plays.real" "$module/marlune-plays"

check "stop says so" is "$(script marlunectl stop)" "Marlune stopped."
check "stop ends the service" [ ! -e "/proc/$pid" ]
check "the description says stopped" description_like "\[Stopped; 15 plays recorded\] .*"
check "a second stop finds nothing" is "$(script marlunectl stop)" "Marlune is not running."
check "start says so" is "$(script marlunectl start)" "Marlune started."
check "and it runs" eventually status_like "Service: running since .*"
pid=$(service_pid)
uninstalled=$(script uninstall.sh)
check "uninstall.sh stops the service" [ ! -e "/proc/$pid" ]
check "uninstall.sh says the user's files are kept" has_line "$uninstalled" \
  "Marlune is uninstalled. Your files on shared storage .* are kept: delete .*"
echo "end of the checks"
