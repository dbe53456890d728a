#!/usr/bin/env bash
# Two figures of faults that no test may time: the service's CPU over 30 s while `dumpsys` is
# missing (target under 5%: a busy spin would take a whole core), and its peak resident memory
# while the media-session dump is 50 MB, beside the peak with an ordinary dump. Runs the real
# binary inside the test sandbox.
#   bench/fault_figures.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build >/dev/null
exec tests/sandbox.sh python3 bench/fault_figures.py "$PWD/build/marlune"
