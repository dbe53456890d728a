#!/usr/bin/env bash
# The server's soak (bench/server_soak.py says what it checks): installs what is missing,
# builds marlune-server in build/, then runs the soak in the test sandbox, whose network is
# loopback alone, on SQLite and on PostgreSQL. About twice --seconds plus the set-up; the
# figures at the end, all of them in build/server_soak.json; exit status 1 when a check fails.
#   bench/server_soak.sh [--seconds 90] [--stores sqlite,postgresql]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
cmake -S . -B build -DMARLUNE_WERROR=ON >/dev/null
cmake --build build -j6 --target marlune-server >/dev/null
ulimit -n "$(ulimit -Hn)"
exec tests/sandbox.sh python3 bench/server_soak.py "$@"
