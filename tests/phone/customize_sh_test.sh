#!/usr/bin/env bash
# The module's customize.sh as the root framework's installer sources it (busybox ash, with
# ARCH, API and MODPATH set and stand-ins for abort, ui_print and set_perm), in the sandbox:
# which phones it refuses and why, the programs' modes, the framework it names, what it tells the
# user to put where for each catalogue choice, and what an update brings along from the version
# it replaces.
#
#   customize_sh_test.sh CUSTOMIZE_SH
set -euo pipefail
[ "${MARLUNE_SANDBOX:-}" = 1 ] || { echo "run me through tests/sandbox.sh" >&2; exit 2; }

customize_sh=$1
modpath=/data/adb/modules_update/marlune
failures=0
catalogue="host catalogue.example.org" # module.prop's catalogueSource and catalogueHost, unpacked

# Runs customize.sh for ARCH and API, with the framework's variables given after them (such as
# KSU=true); prints what it printed.
install() {
  rm -rf "$modpath" && mkdir -p "$modpath"
  read -r source host <<<"$catalogue"
  printf 'id=marlune\ncatalogueSource=%s\ncatalogueHost=%s\n' "$source" "$host" >"$modpath/module.prop"
  # shellcheck disable=SC2016 # expanded by the inner shell
  env "${@:3}" busybox sh -c '
    abort() { echo "abort: $1"; exit 1; }
    ui_print() { echo "ui_print: $1"; }
    set_perm() { echo "set_perm $*"; }
    ARCH=$1 API=$2 MODPATH=$3
    . "$4"
    echo "installed"' sh "$1" "$2" "$modpath" "$customize_sh" 2>&1 || true
}
check() { # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok - $1"; else echo "FAIL - $1"; failures=$((failures + 1)); fi
}
# shellcheck disable=SC2317 # called through check
no_download_promised() { ! install arm64 34 | grep -q "downloaded"; }
expect() { # expect DESCRIPTION OUTPUT TEXT: OUTPUT holds the line TEXT
  if grep -qxF -- "$3" <<<"$2"; then
    echo "ok - $1"
  else
    printf 'FAIL - %s: no line %s in:\n%s\n' "$1" "$3" "$2"
    failures=$((failures + 1))
  fi
}

refused_arch="abort: ! Marlune runs on arm64 (AArch64) phones only; this phone is"
refused_api="abort: ! Marlune needs Android 13 (API 33) or newer; this phone has API"
# ARCH | API | the line that must be printed
cases=(
  "arm64|33|installed"
  "arm64|35|installed"
  "arm64|32|$refused_api 32."
  "arm64||$refused_api unknown."
  "arm|34|$refused_arch arm."
  "x64|34|$refused_arch x64."
  "x86|30|$refused_arch x86."
)
for case in "${cases[@]}"; do
  IFS='|' read -r arch api line <<<"$case"
  expect "ARCH=$arch API=$api" "$(install "$arch" "$api")" "$line"
done

expect "the service is made executable" "$(install arm64 34)" \
  "set_perm $modpath/marlune 0 0 0755"

expect "the idle-pause choice is named" "$(install arm64 34)" \
  "ui_print: - To save battery while nothing plays: marlunectl set idle-pause 1000 (off by default)"

# Regression: the closing lines sent the user to a folder that exists only after the first boot,
# and said nothing of what server.txt holds nor of music.db.
# module.prop's catalogueSource and catalogueHost | a line that must be printed
closing=(
  "host catalogue.example.org|ui_print: - Make the folder /sdcard/marlune (the first boot also makes it) and put in it:"
  "host catalogue.example.org|ui_print:   key.txt: your key, the line marlune-server user add printed"
  "host catalogue.example.org|ui_print:   server.txt: your status server's address, one line, e.g. https://status.example.org"
  "host catalogue.example.org:8443|ui_print:   (music.db is downloaded from catalogue.example.org:8443 when a song first plays)"
  "by-hand|ui_print:   music.db: your catalogue; this module downloads none"
  "by-hand|ui_print:   key.txt: your key, the line marlune-server user add printed"
  "by-hand|ui_print: - Then reboot (after a later change to these files: marlunectl restart)"
  "status-server|ui_print:   (music.db is downloaded from that status server when a song first plays;"
  "status-server|ui_print:   from an http:// one none is: then put your own music.db there too)"
)
for case in "${closing[@]}"; do
  IFS='|' read -r catalogue line <<<"$case"
  expect "closing lines, catalogue $catalogue" "$(install arm64 34)" "$line"
done
catalogue=by-hand
check "a by-hand build promises no download" no_download_promised
catalogue="host catalogue.example.org"

for program in marlune-plays marlune-now marlune-refresh marlunectl; do
  expect "$program is made executable" "$(install arm64 34)" "set_perm $modpath/$program 0 0 0755"
done

# An update over a version that kept its last play and reason in the module's directory: they
# come along into the new one, and nothing else of that directory does.
old_run=/data/adb/modules/marlune/run
mkdir -p "$old_run"
echo "2026-12-01 09:00:00 Old Song" >"$old_run/last_play"
echo "Old reason." >"$old_run/last_reason"
echo "1234" >"$old_run/service.7.pid"
install arm64 34 >/dev/null
for name in last_play last_reason; do
  check "an update brings $name along" cmp -s "$old_run/$name" "$modpath/run/$name"
done
check "and nothing else of run/" test ! -e "$modpath/run/service.7.pid"
rm -rf /data/adb/modules

# The framework's variables | a line that must be printed
frameworks=(
  "KSU=true KSU_VER_CODE=12000 MAGISK_VER_CODE=25200|ui_print: - Installing under KernelSU (12000)"
  "KSU=true|ui_print: - Marlune mounts nothing, so it needs no mounting module here"
  "APATCH=true MAGISK_VER_CODE=25200|ui_print: - Installing under APatch"
  "MAGISK_VER_CODE=28100|ui_print: - Installing under Magisk 28100"
  "MAGISK_VER_CODE=28100|ui_print: - Magisk shows no module page: the action button shows the state and the plays"
  "MAGISK_VER_CODE=27000|ui_print: - This Magisk has no action button and no module page: see the state with"
)
for case in "${frameworks[@]}"; do
  IFS='|' read -r variables line <<<"$case"
  read -ra variables <<<"$variables"
  expect "under ${variables[*]}" "$(install arm64 34 "${variables[@]}")" "$line"
done
exit $((failures > 0))
