# shellcheck shell=sh
# Sourced by the root framework's installer once it has unpacked the module into MODPATH:
# refuses a phone the service cannot run on, keeps a resolv.conf the user changed in the
# installed module, and makes the service executable.

if [ "$ARCH" != arm64 ]; then
  abort "! Marlune runs on arm64 (AArch64) phones only; this phone is ${ARCH:-unknown}."
fi
if [ "${API:-0}" -lt 33 ]; then
  abort "! Marlune needs Android 13 (API 33) or newer; this phone has API ${API:-unknown}."
fi

installed_resolv_conf=/data/adb/modules/marlune/system/etc/resolv.conf
if [ -f "$installed_resolv_conf" ] &&
  ! cmp -s "$installed_resolv_conf" "$MODPATH/system/etc/resolv.conf"; then
  ui_print "- Keeping the name servers of your resolv.conf"
  cp "$installed_resolv_conf" "$MODPATH/system/etc/resolv.conf"
fi

set_perm "$MODPATH/marlune" 0 0 0755
ui_print "- Put key.txt and server.txt in /sdcard/marlune, then reboot"
