#!/usr/bin/env bash
# The amd64 package on a fresh Debian 12: in a throw-away minimal root (debootstrap from the
# machine's Debian mirror, kept once in ROOT_CACHE and copied for each run), `apt install
# ./FILE.deb` makes the user marlune-server and puts each file where it belongs; the server,
# started as the unit's user with the unit's ExecStart, answers a phone (key_exchange.sh) on the
# database that the owner's `user add`, run as that user too, reaches through the configuration;
# and `apt purge` leaves nothing behind.
#
#   deb_install_test.sh AMD64_DEB ROOT_CACHE
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"
needs_root
deb=$(realpath "$1") cache=$2

# The machine's Debian 12 sources, e.g. "http://deb.debian.org/debian/ bookworm".
debian_sources() {
  apt-get indextargets --format '$(REPO_URI) $(CODENAME) $(TARGET_OF)' |
    awk '$3 == "deb" && $2 ~ /^bookworm(-updates|-security)?$/ { print $1, $2 }' | sort -u
}
make_root() { # make_root DIR: a minimal Debian 12 with the machine's mirror and its updates
  local mirror
  mirror=$(debian_sources | awk '$2 == "bookworm" { print $1; exit }')
  [ -n "$mirror" ] || { echo "no Debian 12 mirror in the machine's apt sources" >&2; return 1; }
  rm -rf "$1.new"
  debootstrap --variant=minbase bookworm "$1.new" "$mirror" >"$1.log" 2>&1 ||
    { tail -n 20 "$1.log" >&2; return 1; }
  debian_sources | awk '{ print "deb", $1, $2, "main" }' >"$1.new/etc/apt/sources.list"
  mv "$1.new" "$1"
}
in_root() { # in_root COMMAND...: as root of the throw-away root, with the machine's network
  bwrap --bind "$root" / --proc /proc --dev /dev --ro-bind /etc/resolv.conf /etc/resolv.conf \
    --ro-bind "$(dirname "$deb")" /mnt/dist --chdir /mnt/dist --cap-add ALL --unshare-pid \
    --die-with-parent --setenv DEBIAN_FRONTEND noninteractive "$@"
}
unit_setting() { sed -n "s/^$1=//p" "$root/usr/lib/systemd/system/marlune-server.service"; }
owner_and_mode() { chroot "$root" stat -c '%U:%G %a' "$1"; }

if [ ! -d "$cache" ]; then
  start=$SECONDS
  make_root "$cache" || exit 1
  echo "made the Debian 12 root in $((SECONDS - start)) s"
fi
root=$(mktemp -d "$(dirname "$cache")/root.XXXXXX")
trap 'rm -rf "$work" "$root"' EXIT
cp -a "$cache/." "$root/"
mkdir -p "$root/mnt/dist"

in_root sh -c "apt-get update -qq && apt-get install -y -q ./$(basename "$deb")" >"$work/apt.log" 2>&1
check "apt installs ./$(basename "$deb") with its dependencies" \
  grep -q '^Setting up marlune-server ' "$work/apt.log" || tail -n 30 "$work/apt.log"
check "the system user marlune-server has no login" \
  test "$(chroot "$root" getent passwd marlune-server | cut -d: -f6-)" \
  = /var/lib/marlune-server:/usr/sbin/nologin
check "the group marlune-server exists" quietly chroot "$root" getent group marlune-server
for path in /usr/bin/marlune-server /usr/lib/systemd/system/marlune-server.service \
  /usr/share/man/man1/marlune-server.1.gz /usr/share/doc/marlune-server/copyright; do
  check "$path is installed" test -s "$root$path"
done
check "the configuration is readable by root and the service alone" \
  test "$(owner_and_mode /etc/marlune-server/marlune-server.conf)" = "root:marlune-server 640"
check "the state directory is the service's alone" \
  test "$(owner_and_mode /var/lib/marlune-server)" = "marlune-server:marlune-server 700"
check "the unit is enabled" test -L "$root/etc/systemd/system/multi-user.target.wants/marlune-server.service"
check "the man page is the binary's" sh -c "zcat '$root/usr/share/man/man1/marlune-server.1.gz' | grep -q 'user add'"

# The configuration names every option of the binary but --config, --help and --version, each
# set or commented, and nothing else.
options=$(chroot "$root" /usr/bin/marlune-server --help |
  sed -n '/^Configuration file:/q; s/^  \(-h, \)\{0,1\}--\([a-z-]*\).*/\2/p' |
  grep -vxE 'config|help|version' | sort)
settings=$(sed -n 's/^#\{0,1\} *\([a-z-]*\) = .*/\1/p' "$root/etc/marlune-server/marlune-server.conf" | sort)
check "the configuration names each option of the binary once" diff <(echo "$options") <(echo "$settings")

as_service="chroot --userspec=$(unit_setting User):$(unit_setting Group) $root"
check "served as the unit runs it, it answers a phone" "$here/key_exchange.sh" \
  "$as_service sh -c 'cd $(unit_setting WorkingDirectory) && exec $(unit_setting ExecStart)'" \
  "$as_service /usr/bin/marlune-server user add ada"
check "the database is in the state directory" test -s "$root/var/lib/marlune-server/marlune-server.db"

in_root apt-get purge -y -q marlune-server >"$work/apt.log" 2>&1
check "apt purges it" grep -q '^Purging configuration files for marlune-server ' "$work/apt.log" ||
  tail -n 30 "$work/apt.log"
for path in /etc/marlune-server /var/lib/marlune-server /var/cache/marlune-server \
  /usr/bin/marlune-server /etc/systemd/system/multi-user.target.wants/marlune-server.service; do
  check "the purge leaves no $path" test ! -e "$root$path" -a ! -L "$root$path"
done
check "the purge leaves no user marlune-server" fails quietly chroot "$root" getent passwd marlune-server
check "the purge leaves no group marlune-server" fails quietly chroot "$root" getent group marlune-server
finish
