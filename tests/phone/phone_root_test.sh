#!/usr/bin/env bash
# The phone-like root that the phone build's end-to-end tests run the service in: it holds
# nothing of this machine's system, only what a phone has, the storage roots the test made and
# the resolver daemon's socket when given one; the AArch64 service runs there under the emulator.
# With Android's own userland, the same holds, and /system/bin is a phone's: mksh as sh, toybox's
# utilities as links to it, the one-true-awk.
#
#   phone_root_test.sh PHONE_ROOT BUSYBOX EMULATOR SERVICE USERLAND
set -euo pipefail
[ "${MARLUNE_SANDBOX:-}" = 1 ] || { echo "run me through tests/sandbox.sh" >&2; exit 2; }

launcher=$1
busybox=$2
emulator=$3
service=$4
userland=$5
work=$(mktemp -d)
phone=("$launcher" --system "$work/system" --busybox "$busybox")

# Checks made inside the root by its own shell; each prints "ok - WHAT" or "FAIL - WHAT".
inside=$(cat <<'SH'
check() { if [ "$2" = "$3" ]; then echo "ok - $1"; else echo "FAIL - $1: got '$2'"; fi; }
for path in /usr /lib /lib64 /bin /sbin /var /tmp /etc/resolv.conf /etc/ssl /etc/nsswitch.conf \
            /etc/passwd /etc/localtime /usr/lib/x86_64-linux-gnu/gconv; do
  check "no $path" "$(ls -d "$path" 2>/dev/null)" ""
done
check "/etc is a link to /system/etc" "$(readlink /etc)" /system/etc
check "/system/etc holds only hosts" "$(ls -A /system/etc)" hosts
android_hosts=$(printf '127.0.0.1 localhost\n::1 ip6-localhost')
check "/etc/hosts is Android's" "$(cat /etc/hosts)" "$android_hosts"
check "PATH is /system/bin" "$PATH" /system/bin
check "sh is /system/bin/sh" "$(which sh)" /system/bin/sh
check "/dev/__properties__ is a directory" "$([ -d /dev/__properties__ ] && echo yes)" yes
check "/ is read-only" "$(touch /written 2>/dev/null && echo written)" ""
SH
)

failures=0
report() { # report OUTPUT: prints it, counts its FAIL lines
  printf '%s\n' "$1"
  failures=$((failures + $(grep -c '^FAIL' <<<"$1" || true)))
}
expect() { # expect WHAT ACTUAL EXPECTED
  if [ "$2" = "$3" ]; then
    echo "ok - $1"
  else
    printf 'FAIL - %s:\n  got:    %s\n  wanted: %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

report "$("${phone[@]}" -- sh -c "$inside" 2>&1)"
android=(--system "$work/android" --userland "$userland")
report "$("$launcher" "${android[@]}" -- sh -c "$inside" 2>&1)"
# shellcheck disable=SC2016 # expanded by the root's shell
android_bin='case $KSH_VERSION in *MIRBSD*) echo mksh ;; esac; readlink /system/bin/sed
  readlink /system/bin/timeout; awk --version; ls /system/bin/busybox 2>&1'
expect "Android's /system/bin: mksh as sh, toybox's utilities, the one-true-awk, no busybox" \
  "$("$launcher" "${android[@]}" -- sh -c "$android_bin" 2>&1)" "mksh
toybox
toybox
awk version 20220912
ls: /system/bin/busybox: No such file or directory"

# The storage roots the test made are the root's, both ways; the others are absent.
mkdir -p /sdcard/marlune /cache
echo "from the test" >/sdcard/marlune/key.txt
look='cat /sdcard/marlune/key.txt; echo from the root >/cache/magisk.log; ls -d /storage /data /mnt'
seen=$("${phone[@]}" -- sh -c "$look 2>&1" 2>&1) || true
expect "the root sees the test's /sdcard and lacks the roots never made" "$seen" \
  "from the test
ls: /storage: No such file or directory
ls: /data: No such file or directory
ls: /mnt: No such file or directory"
expect "what the root writes in /cache reaches the test" "$(cat /cache/magisk.log)" "from the root"
rm -rf /sdcard /cache

# The daemon's socket, when given, at its phone path.
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$work/socket"
expect "no /dev/socket/dnsproxyd unless given" \
  "$("${phone[@]}" -- sh -c '[ -e /dev/socket/dnsproxyd ] && echo there || echo absent')" absent
expect "a given socket is /dev/socket/dnsproxyd" "$("${phone[@]}" --dnsproxyd "$work/socket" -- \
  sh -c '[ -S /dev/socket/dnsproxyd ] && echo socket')" socket

# The AArch64 service starts there, under the emulator; with no storage it ends at once.
status=0
output=$("${phone[@]}" --emulator "$emulator" --service "$service" 2>/dev/null) || status=$?
expect "the service runs in the root and finds no working directory" "$output" \
  "Path not found.
Path not found and could not be created."
expect "the service ends with status 1" "$status" 1
exit $((failures > 0))
