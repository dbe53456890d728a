#!/usr/bin/env bash
# The package made again from the same build, in another folder and later, is the same bytes:
# nothing of the folder or of the time of packaging gets into it.
#
#   deb_reproducible_test.sh DEB BUILD ARCH
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"
deb=$1 build=$2 arch=$3
"$here/../../packaging/debian/build-deb" "$build" "$arch" "$work" >/dev/null
check "$(basename "$deb") made again in $work is the same bytes" cmp "$work/$(basename "$deb")" "$deb"
finish
