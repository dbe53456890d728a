#!/usr/bin/env bash
# Runs one program in a phone-like root, from inside tests/sandbox.sh: nothing of this machine's
# system (no /usr, /lib, /bin, no host /etc), a read-only /, /etc a link to /system/etc, PATH
# /system/bin holding a static shell with its applets and the test's fakes, /dev/__properties__,
# the Android storage roots that exist in the sandbox at launch, and the sandbox's network, so
# that its loopback servers stay reachable.
#
#   phone_root.sh [--system DIR] [--busybox PATH | --userland DIR] [--emulator PATH]
#                 [--service BINARY] [--dnsproxyd SOCKET] [--host "ADDRESS NAME"]...
#                 [--] [COMMAND [ARG]...]
#
#   --system DIR       DIR is the root's /system, read-only and live: what the test renames or
#                      rewrites in DIR shows at once. Where DIR has none, the launcher puts in
#                      DIR/bin a static busybox, `sh` and the applets a phone's toybox has as
#                      links to it. It writes DIR/etc/hosts anew: Android's two lines, then
#                      each --host line. Default: a fresh directory.
#   --busybox PATH     that static busybox; default: `busybox` on PATH.
#   --userland DIR     Android's own /system/bin instead of busybox, from DIR's static programs
#                      (cmake/phone_userland.cmake): mksh as sh, awk, and toybox with a link for
#                      each of its utilities, as a phone has them.
#   --emulator PATH    the emulator, at /emulator; it runs the service.
#   --service BINARY   BINARY's directory, read-only and live (the service reads cacert.pem
#                      beside itself), at /modules/marlune. The command is then the service,
#                      under the emulator, with the ARGs given after `--`.
#   --dnsproxyd SOCKET the resolver daemon's socket, at /dev/socket/dnsproxyd.
#   --host LINE        a line of /etc/hosts after Android's own.
#
# The command's exit status is the launcher's. The root is a process namespace of its own, so all
# that the command starts ends with it. Killing the launcher's process group ends them all at
# once; killing the launcher alone ends them a moment later.
set -euo pipefail
[ "${MARLUNE_SANDBOX:-}" = 1 ] || { echo "run me through tests/sandbox.sh" >&2; exit 2; }

usage() {
  echo "usage: $0 [--system DIR] [--busybox PATH | --userland DIR] [--emulator PATH]" \
    "[--service BINARY] [--dnsproxyd SOCKET] [--host \"ADDRESS NAME\"]... [--] [COMMAND [ARG]...]" >&2
  exit 2
}

# What a phone's /system/bin offers the fakes and the tests' scripts, from toybox there.
applets=(sh cat echo printf test '[' ls mkdir rmdir rm mv cp ln touch chmod stat readlink
  dirname basename sleep kill ps id env date true false grep sed head tail wc cut tr sort uniq
  tee dd od seq find xargs mktemp timeout uname which yes)
android_hosts=$'127.0.0.1 localhost\n::1 ip6-localhost\n'
module=/modules/marlune

system='' busybox=busybox userland='' emulator='' service='' dnsproxyd='' hosts=$android_hosts
while [ $# -gt 0 ]; do
  case "$1" in
    --system) system=$2; shift 2 ;;
    --busybox) busybox=$2; shift 2 ;;
    --userland) userland=$2; shift 2 ;;
    --emulator) emulator=$(command -v "$2") || { echo "no emulator $2" >&2; exit 2; }; shift 2 ;;
    --service) service=$2; shift 2 ;;
    --dnsproxyd) dnsproxyd=$2; shift 2 ;;
    --host) hosts+="$2"$'\n'; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ -n "$service" ] || [ $# -gt 0 ] || usage
if [ -z "$system" ]; then
  system=$(mktemp -d /tmp/phone-system.XXXXXX)  # the sandbox's /tmp goes with it
  chmod 755 "$system"
fi

# Android's /system/bin: every utility toybox has is a link to it, beside mksh and awk.
android_userland() {
  local program applet
  mkdir -p "$system/bin"
  for program in toybox awk mksh; do
    if ldd "$userland/$program" >/dev/null 2>&1; then
      echo "$userland/$program is not a static program" >&2
      exit 2
    fi
  done
  cp "$userland/toybox" "$userland/awk" "$system/bin/"
  cp "$userland/mksh" "$system/bin/sh"
  for applet in $("$userland/toybox"); do
    [ -e "$system/bin/$applet" ] || ln -s toybox "$system/bin/$applet"
  done
}

# The shell is a program of this machine (the emulator runs a child natively), so it must need
# no loader nor library, as Debian's busybox-static.
if [ -n "$userland" ]; then
  [ -e "$system/bin/toybox" ] || android_userland
elif [ ! -e "$system/bin/busybox" ]; then
  busybox=$(command -v "$busybox") || { echo "no busybox" >&2; exit 2; }
  if ldd "$busybox" >/dev/null 2>&1; then
    echo "$busybox is not a static program: name busybox-static's with --busybox" >&2
    exit 2
  fi
  mkdir -p "$system/bin"
  cp "$busybox" "$system/bin/busybox"
  for applet in "${applets[@]}"; do
    [ -e "$system/bin/$applet" ] || ln -s busybox "$system/bin/$applet"
  done
fi
mkdir -p "$system/etc"
printf '%s' "$hosts" >"$system/etc/hosts.new"
mv "$system/etc/hosts.new" "$system/etc/hosts"

root=(--unshare-pid --die-with-parent --tmpfs / --proc /proc --dev /dev)
root+=(--dir /dev/__properties__ --ro-bind "$system" /system --symlink /system/etc /etc)
[ -z "$dnsproxyd" ] || root+=(--bind "$dnsproxyd" /dev/socket/dnsproxyd)
for storage in /sdcard /storage /data /mnt /cache; do
  if [ -L "$storage" ]; then
    root+=(--symlink "$(readlink "$storage")" "$storage")
  elif [ -e "$storage" ]; then
    root+=(--bind "$storage" "$storage")
  fi
done
command=("$@")
if [ -n "$emulator" ]; then
  root+=(--ro-bind "$emulator" /emulator)
fi
if [ -n "$service" ]; then
  root+=(--ro-bind "$(dirname "$service")" "$module")
  command=("$module/$(basename "$service")" "$@")
  [ -z "$emulator" ] || command=(/emulator "${command[@]}")
fi
root+=(--remount-ro / --chdir / --setenv PATH /system/bin)
root+=(--unsetenv HOME --unsetenv MARLUNE_SANDBOX)

exec bwrap "${root[@]}" -- "${command[@]}"
