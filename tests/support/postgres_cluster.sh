#!/usr/bin/env bash
# A throw-away PostgreSQL cluster in one directory, from Debian's packages, for tests and
# benchmarks: trust on a Unix socket in the directory (mode 0700), a random password on
# 127.0.0.1 at a free port, durability off for speed. PostgreSQL refuses to run as root, and
# the test sandbox maps no other user, so as root the server runs in a user namespace of its own
# where root appears as an unprivileged user.
#
#   postgres_cluster.sh run DIR              serves in the foreground: prints the URL of the
#                                            database postgres, serves until standard input
#                                            closes or a signal comes, then stops the server and
#                                            removes DIR. The server dies with this script.
#   postgres_cluster.sh start DIR            serves in the background: prints the URL of a new
#                                            database marlune
#   postgres_cluster.sh stop DIR             stops a started cluster and removes DIR
#   postgres_cluster.sh createdb DIR NAME    makes database NAME ([a-z0-9_]) and prints its URL
#
# DIR must exist and be empty (mktemp -d). Exits 77 when PostgreSQL is not installed.
set -euo pipefail

readonly not_installed_status=77
readonly owner_id=65534  # the unprivileged user root appears as to the server
readonly start_attempts=5  # a free port may be taken before the server binds it

usage() {
  echo "usage: $0 run DIR | start DIR | stop DIR | createdb DIR NAME" >&2
  exit 2
}

# The newest installed server's programs.
find_bindir() {
  local dir
  dir=$(find /usr/lib/postgresql -mindepth 3 -maxdepth 3 -path '*/bin/postgres' -printf '%h\n' \
        2>/dev/null | sort -V | tail -n 1)
  if [ -z "$dir" ]; then
    echo "$0: PostgreSQL is not installed (scripts/setup installs it)" >&2
    exit $not_installed_status
  fi
  echo "$dir"
}

owner_prefix=()
[ "$(id -u)" -ne 0 ] || owner_prefix=(unshare "--map-user=$owner_id" "--map-group=$owner_id" --)
as_owner() { "${owner_prefix[@]}" "$@"; }

free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

url() {  # database name
  echo "postgresql://postgres:$(cat "$dir/password")@127.0.0.1:$(cat "$dir/port")/$1"
}

require_cluster() {
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    echo "$0: $dir holds no cluster made by this script" >&2
    exit 2
  fi
}

init_cluster() {
  if [ -n "$(ls -A "$dir")" ]; then
    echo "$0: $dir is not empty" >&2
    exit 2
  fi
  chmod 0700 "$dir"
  (umask 077; od -An -tx1 -N16 /dev/urandom | tr -d ' \n' >"$dir/password")
  as_owner "$bindir/initdb" --pgdata="$dir/data" --username=postgres --pwfile="$dir/password" \
    --auth-local=trust --auth-host=scram-sha-256 --encoding=UTF8 --locale=C --no-sync \
    >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
  # Dynamic shared memory in files of the cluster, so that a killed server leaves nothing in
  # /dev/shm.
  cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir'
unix_socket_permissions = 0700
dynamic_shared_memory_type = mmap
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 200
EOF
}

is_ready() {
  "$bindir/pg_isready" --quiet --username=postgres --host="$dir" --port="$(cat "$dir/port")"
}

# Starts the server as a child of this script, killed when this script dies; sets server_pid.
# A simple command, not a function, so that the child becomes the server itself.
spawn_server() {
  "${owner_prefix[@]}" setpriv --pdeathsig KILL -- "$bindir/postgres" -D "$dir/data" -p "$(cat "$dir/port")" \
    >>"$dir/log" 2>&1 </dev/null &
  server_pid=$!
  local tries
  for ((tries = 0; tries < 3000; tries++)); do
    is_ready && return 0
    kill -0 "$server_pid" 2>/dev/null || { wait "$server_pid" || true; return 1; }
    sleep 0.01
  done
  kill -KILL "$server_pid" 2>/dev/null || true  # not ready in 30 s: no use waiting longer
  wait "$server_pid" || true
  return 1
}

start_on_free_port() {  # command that starts the server and returns when it is ready
  local attempt
  for ((attempt = 1; attempt <= start_attempts; attempt++)); do
    free_port >"$dir/port"
    "$@" && return 0
  done
  echo "$0: the server did not start; its log:" >&2
  tail -n 20 "$dir/log" >&2
  return 1
}

spawn_background_server() {
  as_owner "$bindir/pg_ctl" --pgdata="$dir/data" --log="$dir/log" --wait --silent \
    --options="-p $(cat "$dir/port")" start
}

create_database() {  # name
  case "$1" in
    '' | *[!a-z0-9_]*) echo "$0: a database name is [a-z0-9_]+" >&2; exit 2 ;;
  esac
  "$bindir/createdb" --host="$dir" --port="$(cat "$dir/port")" --username=postgres "$1"
  url "$1"
}

remove_cluster() {
  rm -rf -- "${dir:?}/data" "$dir/password" "$dir/port" "$dir/log" "$dir/initdb.log" \
    "$dir"/.s.PGSQL.*
  rmdir -- "$dir"
}

run_in_foreground() {
  server_pid=
  stop_and_remove() {
    trap - EXIT HUP INT TERM
    if [ -n "$server_pid" ]; then
      kill -QUIT "$server_pid" 2>/dev/null || true  # immediate shutdown
      wait "$server_pid" 2>/dev/null || true
    fi
    remove_cluster
  }
  trap stop_and_remove EXIT
  trap 'exit 1' HUP INT TERM
  init_cluster
  start_on_free_port spawn_server
  url postgres
  # Until the owner closes standard input, or dies and the kernel closes it.
  while read -r _; do :; done
}

[ $# -ge 2 ] || usage
command=$1
dir=$(cd "$2" && pwd)
bindir=$(find_bindir)
case "$command" in
  run) [ $# -eq 2 ] || usage; run_in_foreground ;;
  start)
    [ $# -eq 2 ] || usage
    init_cluster
    start_on_free_port spawn_background_server || { remove_cluster; exit 1; }
    create_database marlune
    ;;
  stop)
    [ $# -eq 2 ] || usage
    require_cluster
    as_owner "$bindir/pg_ctl" --pgdata="$dir/data" --mode=immediate --silent stop || true
    remove_cluster
    ;;
  createdb) [ $# -eq 3 ] || usage; require_cluster; create_database "$3" ;;
  *) usage ;;
esac
