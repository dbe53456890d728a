#!/usr/bin/env bash
# How the static AArch64 build resolves host names where Android's C library is not there: in a
# root that holds only a client over the service's own HTTP layer, the emulator and what each case
# puts in /etc, with a test DNS server on 127.0.0.53 and a web server on 127.0.0.1, inside the
# sandbox's own network. A resolv.conf naming the server makes names resolve; without one, as
# on Android, the resolver asks 127.0.0.1, where nothing answers, and every name fails.
#
#   name_resolution_test.sh FETCH_URL EMULATOR
set -euo pipefail
[ "${MARLUNE_SANDBOX:-}" = 1 ] || { echo "run me through tests/sandbox.sh" >&2; exit 2; }

fetch_url=$1
emulator=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
root=$work/root
mkdir -p "$root/etc" "$work/www"
cp "$fetch_url" "$root/fetch_url"
cp "$emulator" "$root/emulator"
echo "the catalogue" >"$work/www/music.db"

python3 "$here/dns_test_server.py" 127.0.0.53 catalogue.marlune.test=127.0.0.1 >"$work/dns.log" &
dns=$!
python3 -m http.server 8080 --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
web=$!
trap 'kill "$dns" "$web" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q ready "$work/dns.log" && (: </dev/tcp/127.0.0.1/8080) 2>/dev/null && break
  sleep 0.1
done

failures=0
# case | resolv.conf in the root ("none" for no file) | host | the body, or "unresolved"
cases=(
  "names the test server|nameserver 127.0.0.53|catalogue.marlune.test|the catalogue"
  "names the test server, unknown name|nameserver 127.0.0.53|elsewhere.marlune.test|unresolved"
  "no resolv.conf, as on Android|none|catalogue.marlune.test|unresolved"
)
for case in "${cases[@]}"; do
  IFS='|' read -r what resolv_conf host expected <<<"$case"
  [ "$expected" != unresolved ] || expected="Could not resolve host: $host"
  rm -f "$root/etc/resolv.conf"
  [ "$resolv_conf" = none ] || echo "$resolv_conf" >"$root/etc/resolv.conf"
  output=$(chroot "$root" /emulator /fetch_url "http://$host:8080/music.db" 2>&1) || true
  if [ "$output" = "$expected" ]; then
    echo "ok - $what"
  else
    printf 'FAIL - %s:\n  got:    %s\n  wanted: %s\n' "$what" "$output" "$expected"
    failures=$((failures + 1))
  fi
done
if grep -qx "query catalogue.marlune.test 1" "$work/dns.log"; then
  echo "ok - the name was asked of the test server"
else
  echo "FAIL - the test server was never asked"; failures=$((failures + 1))
fi
exit $((failures > 0))
