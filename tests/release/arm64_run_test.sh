#!/usr/bin/env bash
# The arm64 package's marlune-server runs under qemu-aarch64-static with Debian's arm64
# libraries (multiarch, and the libpqxx that packaging/debian/arm64-libraries unpacked): its
# --version names the package's version, and served on a fresh SQLite database it answers
# /healthz and exchanges a key (key_exchange.sh).
#
#   arm64_run_test.sh ARM64_DEB ARM64_LIBRARIES
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"
needs_root
deb=$1 libraries=$2
dpkg-deb --extract "$deb" "$work/root"
run="qemu-aarch64-static -E LD_LIBRARY_PATH=$libraries/usr/lib/aarch64-linux-gnu"
run+=" $work/root/usr/bin/marlune-server --database sqlite:$work/server.db"

version=$($run --version)
check "--version names the package's version ($version)" \
  grep -qF -- "$(dpkg-deb --field "$deb" Version)" <<<"$version"
check "served, it answers a phone" "$here/key_exchange.sh" \
  "$run serve --listen 127.0.0.1:8080" "$run user add ada"
finish
