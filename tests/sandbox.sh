#!/usr/bin/env bash
# Runs a command in a throwaway filesystem view, so that tests can create, remove and break the
# service's fixed absolute paths for real. The view has an empty writable tmpfs root, the
# machine's system directories read-only, the project tree at its own path, a private /tmp, an
# empty read-only directory /readonly (for parents that refuse a creation), and a network
# namespace of its own with only loopback. The Android roots (/sdcard, /storage, /data, /mnt,
# /cache) start absent; tests make them as they need.
#
# Each --bind adds a host directory, writable, at VIEW_PATH, over anything the view has there
# (a path under /tmp too): ctest binds the build tree at its own path, so a build directory
# outside the project works as well. The command starts in the working directory when the view
# holds it (inside the project or a bound directory), and in / otherwise.
#
#   tests/sandbox.sh [--bind HOST_PATH VIEW_PATH]... [--] COMMAND [ARG]...
set -euo pipefail

project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Tests empty the Android roots, and with them any directory of this machine bound inside one:
# the project and the bound directories must lie elsewhere (a bind onto a root itself is fine).
refuse_inside_android_roots() {
  local root
  for root in /sdcard /storage /data /mnt /cache; do
    case "${1%/}/" in
      "$root"/?*) echo "$0: $1 lies under $root, which tests empty; use a path elsewhere" >&2
                  exit 2 ;;
    esac
  done
}
refuse_inside_android_roots "$project_root"

binds=()
workdir=/
case "$PWD/" in "$project_root"/*) workdir=$PWD ;; esac
while [ $# -gt 0 ]; do
  case "$1" in
    --bind)
      refuse_inside_android_roots "$3"
      binds+=(--bind "$2" "$3")
      case "$PWD/" in "${2%/}"/*) workdir=${3%/}${PWD#"${2%/}"} ;; esac
      shift 3 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: $0 [--bind HOST_PATH VIEW_PATH]... [--] COMMAND [ARG]..." >&2
  exit 2
fi

empty=$(mktemp -d)
trap 'rmdir "$empty"' EXIT

view=(--unshare-all --die-with-parent --tmpfs /)
for dir in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$dir" ]; then
    view+=(--symlink "$(readlink "/$dir")" "/$dir")
  elif [ -d "/$dir" ]; then
    view+=(--ro-bind "/$dir" "/$dir")
  fi
done
view+=(--ro-bind /usr /usr --ro-bind /etc /etc --proc /proc --dev /dev --tmpfs /tmp)
view+=(--ro-bind "$empty" /readonly --bind "$project_root" "$project_root")
view+=(--chdir "$workdir" --setenv MARLUNE_SANDBOX 1 --setenv HOME /tmp)
view+=(--setenv PATH /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)

# The binds come after the private /tmp, so that one under /tmp is mounted on it, not hidden by
# it. No exec: the trap removes the empty directory once the command has ended.
bwrap "${view[@]}" "${binds[@]}" -- "$@"
