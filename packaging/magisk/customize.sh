# shellcheck shell=sh
# Sourced by the root framework's installer once it has unpacked the module into MODPATH:
# refuses a phone the service cannot run on, names the framework and what differs under it,
# makes the programs executable and tells what to put where, with where music.db comes from
# (module.prop's catalogueSource: status-server, host, named in catalogueHost, or by-hand).

if [ "$ARCH" != arm64 ]; then
  abort "! Marlune runs on arm64 (AArch64) phones only; this phone is ${ARCH:-unknown}."
fi
if [ "${API:-0}" -lt 33 ]; then
  abort "! Marlune needs Android 13 (API 33) or newer; this phone has API ${API:-unknown}."
fi

# Magisk 28 (versionCode 28000) brought the action button.
if [ "${KSU:-}" = true ]; then
  ui_print "- Installing under KernelSU (${KSU_VER_CODE:-unknown version})"
  ui_print "- Marlune mounts nothing, so it needs no mounting module here"
  ui_print "- Its page in KernelSU's Modules tab shows the state, the plays and the log"
elif [ "${APATCH:-}" = true ]; then
  ui_print "- Installing under APatch"
  ui_print "- Its page in APatch's Modules tab shows the state, the plays and the log"
elif [ "${MAGISK_VER_CODE:-0}" -ge 28000 ]; then
  ui_print "- Installing under Magisk $MAGISK_VER_CODE"
  ui_print "- Magisk shows no module page: the action button shows the state and the plays"
else
  ui_print "- Installing under Magisk ${MAGISK_VER_CODE:-unknown}"
  ui_print "- This Magisk has no action button and no module page: see the state with"
  ui_print "  su -c /data/adb/modules/marlune/marlunectl status"
fi

# An update (unpacked beside the installed module until the reboot): the last play and reason
# that versions before kept in the module's directory come along, for marlunectl to take over.
case $MODPATH in
  */modules_update/*)
    old_run=${MODPATH%/modules_update/*}/modules/${MODPATH##*/}/run
    for name in last_play last_reason; do
      if [ -f "$old_run/$name" ]; then
        mkdir -p "$MODPATH/run"
        cp "$old_run/$name" "$MODPATH/run/$name"
      fi
    done
    ;;
esac

for program in marlune marlune-plays marlune-now marlune-refresh marlunectl; do
  set_perm "$MODPATH/$program" 0 0 0755
done
ui_print "- Make the folder /sdcard/marlune (the first boot also makes it) and put in it:"
ui_print "  key.txt: your key, the line marlune-server user add printed"
ui_print "  server.txt: your status server's address, one line, e.g. https://status.example.org"
module_prop() { sed -n "s/^$1=//p" "$MODPATH/module.prop" 2>/dev/null | head -n 1; }
case $(module_prop catalogueSource) in
  host) ui_print "  (music.db is downloaded from $(module_prop catalogueHost) when a song first plays)" ;;
  by-hand) ui_print "  music.db: your catalogue; this module downloads none" ;;
  *)
    ui_print "  (music.db is downloaded from that status server when a song first plays;"
    ui_print "  from an http:// one none is: then put your own music.db there too)"
    ;;
esac
ui_print "- Then reboot (after a later change to these files: marlunectl restart)"
ui_print "- To save battery while nothing plays: marlunectl set idle-pause 1000 (off by default)"
