#!/usr/bin/env bash
# The server's load benchmark (bench/server_load.py says what it measures): installs what is
# missing, builds marlune-server and the load generator in build/, then runs the benchmark in
# the test sandbox, whose network is loopback alone. A few minutes; figures at the end, and all
# of them in build/server_load.json.
#   bench/server_load.sh [--seconds 10] [--phones 1000,10000] [--songs 20000]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
cmake -S . -B build -DMARLUNE_WERROR=ON >/dev/null
cmake --build build -j6 --target marlune-server server_load_client >/dev/null
# Every connection is a descriptor on both ends: 10,000 phones need more than the usual 1,024.
ulimit -n "$(ulimit -Hn)"
exec tests/sandbox.sh python3 bench/server_load.py "$@"
