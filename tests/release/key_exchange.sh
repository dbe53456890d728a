#!/usr/bin/env bash
# A served marlune-server answers as a phone needs, in a network of its own: SERVE (a shell
# command) starts it on 127.0.0.1:8080, /healthz answers, ADD_USER (another, on the same
# database) prints a new user's key, POST /verifykey gives that key a code of 64 letters and
# digits and an unknown key "0", and SIGTERM ends the server with status 0.
#
#   key_exchange.sh SERVE ADD_USER
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ -n "${MARLUNE_OWN_NETWORK:-}" ] ||
  { source "$here/checks.sh"; export MARLUNE_OWN_NETWORK=1; in_own_network "$0" "$@"; exit; }
source "$here/checks.sh"
serve=$1 add_user=$2
base=http://127.0.0.1:8080
log=$work/server.log

sh -c "exec $serve" >"$log" 2>&1 &
server=$!
healthy() { curl -fsS -o /dev/null "$base/healthz" 2>/dev/null; }
healthy_or_ended() { healthy || ! kill -0 "$server" 2>/dev/null; }
eventually healthy_or_ended
check "it answers /healthz" healthy
key=$(sh -c "$add_user") || key=""
check "user add prints a key" test -n "$key"
verify() { curl -sS -X POST -H 'Content-Type: application/json' --data "{\"key\":\"$1\"}" \
  "$base/verifykey"; }
code=$(verify "$key")
check "/verifykey gives the key a code of 64 letters and digits" \
  grep -qxE '[A-Za-z0-9]{64}' <<<"$code"
check "/verifykey answers 0 for an unknown key" test "$(verify "not-$key")" = 0

kill -TERM "$server"
status=0
wait "$server" || status=$?
check "SIGTERM ends it with status 0 (got $status)" test "$status" = 0
echo "its output:"
cat "$log"
finish
