#!/usr/bin/env bash
# The module, as unpacked from its zip to /data/adb/modules/marlune, on Android's own userland
# (phone_root.sh --userland: mksh as sh, toybox, the one-true-awk, and fakes of getprop, log and
# dumpsys) with its real AArch64 programs under the emulator: customize.sh with the installer's
# functions, service.sh at boot, every marlunectl command, action.sh and uninstall.sh. The scripts
# run as a root shell runs them (their #!/system/bin/sh), or, given BUSYBOX, as the frameworks
# run them: ASH_STANDALONE=1 busybox sh, whose applets come before PATH. Near the end a song plays
# until the real service records one play, read from the service's own output by the real
# supervisor; the overview marlunectl then prints is left in OVERVIEW, for the page's tests.
#
#   android_userland_test.sh MODULE_ZIP PHONE_ROOT USERLAND EMULATOR OVERVIEW [BUSYBOX]
set -euo pipefail
[ "${MARLUNE_SANDBOX:-}" = 1 ] || { echo "run me through tests/sandbox.sh" >&2; exit 2; }

zip=$1
launcher=$2
userland=$3
emulator=$4
overview=$5
busybox=${6:-}
playing_dump=$(dirname "$0")/../data/dumps/android14-one-playing.txt
module=/data/adb/modules/marlune
system=/tmp/android-system
workdir=/sdcard/marlune

rm -rf /data /sdcard /cache "$system" "$overview"
# /cache holds the root framework's log, which gets a line for each play.
mkdir -p "$module" "$workdir" /sdcard/Android /data/local/tmp /cache "$system/bin"
python3 "$(dirname "$0")/unpack_module.py" "$zip" "$module"
# Without a kernel that runs AArch64 programs by itself, the emulator runs the real ones, under
# the programs' own names, which marlunectl looks for in the process table.
for program in marlune marlune-plays marlune-now marlune-refresh; do
  mv "$module/$program" "$module/$program.aarch64"
  # shellcheck disable=SC2016 # expanded by the wrapper
  printf '#!/system/bin/sh\nexec /emulator -0 "$0" "$0.aarch64" "$@"\n' >"$module/$program"
  chmod 755 "$module/$program"
done
# A catalogue and a store of 15 plays, no key.txt yet; the service runs without a status server.
# The catalogue also holds the song of the playing dump, under its display name.
sqlite3 "$workdir/music.db" "CREATE TABLE music (listmusicname TEXT, listvideoid TEXT,
  listmusicfile TEXT, listmusicpicture TEXT, fileartistname TEXT, filealbumname TEXT,
  filemusictitle TEXT); INSERT INTO music VALUES ('Clair de Lune', 'v1', 'f', 'p', 'Debussy',
  'Suite', 'Clair de Lune'), ('Every Day Is Exactly The Same, Nine Inch Nails, With Teeth', 'v2',
  'f', 'p', 'Nine Inch Nails', 'With Teeth', 'Every Day Is Exactly The Same');"
sqlite3 "$workdir/count.db" "CREATE TABLE count (musicname TEXT, count INTEGER);
  INSERT INTO count VALUES ('Clair de Lune, Debussy, Suite', 12),
  ('Gymnopédie No. 1, Satie, Music', 3);"
# A log just under its limit, so that the first lines of the service make it keep its newest half.
awk 'BEGIN { for (i = 1; i <= 1040; i++) printf "line %04d %01000d\n", i, 0 }' >"$workdir/marlune.log"

# The phone's own programs that the module calls: getprop says boot has completed, log writes
# Android's log to a file, dumpsys shows a session that plays nothing, or, once the checks make
# /data/local/tmp/playing, an Android 14 dump of one song playing.
cat >"$system/bin/getprop" <<'EOF'
#!/system/bin/sh
[ "$1" = sys.boot_completed ] && echo 1
exit 0
EOF
cat >"$system/bin/log" <<'EOF'
#!/system/bin/sh
[ "$1" = -t ] && shift 2
echo "$*" >>/data/local/tmp/logcat
EOF
cp "$playing_dump" "$system/playing-dump.txt"
cat >"$system/bin/dumpsys" <<'EOF'
#!/system/bin/sh
[ -e /data/local/tmp/playing ] && exec cat /system/playing-dump.txt
echo "MEDIA SESSION SERVICE (dumpsys media_session)"
echo "  Sessions Stack - have 0 sessions:"
EOF
chmod 755 "$system/bin/"*

if [ -n "$busybox" ]; then
  mkdir -p /data/adb/magisk && cp "$busybox" /data/adb/magisk/busybox
  run='env ASH_STANDALONE=1 PATH=/system/bin:/data/adb/magisk /data/adb/magisk/busybox sh'
else
  run=''
fi
cp "$(dirname "$0")/android_userland_checks.sh" /data/local/tmp/checks.sh
output=$("$launcher" --system "$system" --userland "$userland" --emulator "$emulator" -- \
  sh /data/local/tmp/checks.sh "$module" "$run" 2>&1) || true
printf '%s\n' "$output"
if [ -e /data/local/tmp/overview.txt ]; then
  cp /data/local/tmp/overview.txt "$overview"
  echo "marlunectl overview after one play: $overview"
fi
grep -qx 'end of the checks' <<<"$output" || { echo "FAIL - the checks did not run to their end"; exit 1; }
! grep -q '^FAIL' <<<"$output"
