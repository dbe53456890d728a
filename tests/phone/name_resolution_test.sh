#!/usr/bin/env bash
# How the static AArch64 build resolves host names, in the phone root (phone_root.sh) with a
# client over the service's own HTTP layer, a test DNS server on 127.0.0.53 and a web server on
# 127.0.0.1, inside the sandbox's own network. A resolv.conf naming the DNS server makes names
# resolve through it, even when Android's resolver daemon is there too (the fake, which would
# answer otherwise and must never be asked); without one and without the daemon, the C library
# asks 127.0.0.1, where nothing answers, and every name fails.
#
#   name_resolution_test.sh FETCH_URL PHONE_ROOT BUSYBOX EMULATOR
set -euo pipefail
[ "${MARLUNE_SANDBOX:-}" = 1 ] || { echo "run me through tests/sandbox.sh" >&2; exit 2; }

fetch_url=$1
launcher=$2
busybox=$3
emulator=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
system=$work/system
mkdir -p "$system/etc" "$work/www"
echo "the catalogue" >"$work/www/music.db"
echo '{"catalogue.marlune.test": ["192.0.2.1"]}' >"$work/daemon.json"

python3 "$here/dns_test_server.py" 127.0.0.53 catalogue.marlune.test=127.0.0.1 >"$work/dns.log" &
dns=$!
python3 -m http.server 8080 --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
web=$!
python3 "$here/../support/fake_dnsproxyd.py" "$work/dnsproxyd" "$work/daemon.json" \
  "$work/daemon.log" >"$work/daemon.out" &
daemon=$!
trap 'kill "$dns" "$web" "$daemon" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q ready "$work/dns.log" && grep -q ready "$work/daemon.out" &&
    (: </dev/tcp/127.0.0.1/8080) 2>/dev/null && break
  sleep 0.1
done

failures=0
# case | resolv.conf in the root ("none" for no file) | daemon | host | the body, or "unresolved"
cases=(
  "names the test server|nameserver 127.0.0.53|none|catalogue.marlune.test|the catalogue"
  "names the test server, unknown name|nameserver 127.0.0.53|none|elsewhere.marlune.test|unresolved"
  "names the test server, a daemon too|nameserver 127.0.0.53|daemon|catalogue.marlune.test|the catalogue"
  "no resolv.conf and no daemon|none|none|catalogue.marlune.test|unresolved"
)
for case in "${cases[@]}"; do
  IFS='|' read -r what resolv_conf with_daemon host expected <<<"$case"
  [ "$expected" != unresolved ] || expected="Could not resolve host: $host"
  rm -f "$system/etc/resolv.conf"
  [ "$resolv_conf" = none ] || echo "$resolv_conf" >"$system/etc/resolv.conf"
  root=("$launcher" --system "$system" --busybox "$busybox" --emulator "$emulator")
  [ "$with_daemon" = none ] || root+=(--dnsproxyd "$work/dnsproxyd")
  output=$("${root[@]}" --service "$fetch_url" -- "http://$host:8080/music.db" 2>&1) || true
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
if [ ! -s "$work/daemon.log" ]; then
  echo "ok - the daemon was never asked"
else
  echo "FAIL - the daemon was asked:"; cat "$work/daemon.log"; failures=$((failures + 1))
fi
exit $((failures > 0))
