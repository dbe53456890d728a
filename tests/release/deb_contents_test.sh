#!/usr/bin/env bash
# A marlune-server package's control data and files are as intended: its fields, Depends on the
# libraries the binary links (from dpkg-shlibdeps) and on passwd for useradd, the configuration as
# its one conffile, the three maintainer scripts, exactly the entries of package_files.txt, all
# owned by root and dated SOURCE_DATE_EPOCH (the commit's time), and a stripped binary for ARCH
# whose unit serves with it and the packaged configuration.
#
#   deb_contents_test.sh DEB ARCH
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"
deb=$1 arch=$2
version=$(basename "$deb" | sed -n "s/^marlune-server_\(.*\)_$arch\.deb$/\1/p")
field() { dpkg-deb --field "$deb" "$1"; }

check "the file is named marlune-server_VERSION_$arch.deb" test -n "$version"
while read -r name expected; do
  check "its $name is $expected" test "$(field "$name")" = "$expected"
done <<EOF_FIELDS
Package marlune-server
Version $version
Architecture $arch
Section net
Priority optional
EOF_FIELDS
# Exactly the libraries the server calls: none that only the phone's service links (libcurl).
depends=$(field Depends | tr ',' '\n' | sed 's/^ *\([^ ]*\).*/\1/' | LC_ALL=C sort)
check "it depends on exactly the libraries the server calls, and passwd" test "$depends" = \
  "$(printf '%s\n' libboost-json1.81.0 libc6 libgcc-s1 libpqxx-6.4 libsqlite3-0 libssl3 \
    libstdc++6 passwd | LC_ALL=C sort)"
check "its description says a purge deletes the data" \
  grep -qF 'Purging the package deletes its data' <<<"$(field Description)"

dpkg-deb --control "$deb" "$work/control"
check "its one conffile is the configuration" \
  test "$(cat "$work/control/conffiles")" = /etc/marlune-server/marlune-server.conf
for script in postinst prerm postrm; do
  check "its $script is an executable shell script" \
    sh -c "test -x '$work/control/$script' && sh -n '$work/control/$script'"
done

TZ=UTC dpkg-deb --contents "$deb" >"$work/contents"
check "its entries, their modes and owners are those of package_files.txt" \
  diff <(grep -v '^#' "$here/package_files.txt") <(awk '{ print $1, $2, $6 }' "$work/contents")
date=$(TZ=UTC date -d "@$(git -C "$here" log -1 --format=%ct)" '+%Y-%m-%d %H:%M')
check "every entry is dated $date, the commit's time" \
  test "$(awk '{ print $4, $5 }' "$work/contents" | sort -u)" = "$date"

dpkg-deb --extract "$deb" "$work/root"
binary=$work/root/usr/bin/marlune-server
machine=$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')
case "$arch" in amd64) expected_machine="Advanced Micro Devices X86-64" ;; arm64) expected_machine=AArch64 ;; esac
check "the binary is built for $arch ($machine)" test "$machine" = "${expected_machine:-}"
check "the binary is stripped" fails quietly sh -c "readelf -S '$binary' | grep -F .symtab"
read -r program config_option config serve < <(sed -n 's/^ExecStart=//p' \
  "$work/root/usr/lib/systemd/system/marlune-server.service")
check "the unit starts the packaged binary ($program)" test "$work/root$program" -ef "$binary" -a -x "$binary"
check "the unit serves with the packaged configuration ($config_option $config $serve)" \
  test "$config_option $serve" = "--config serve" -a -f "$work/root$config"
finish
