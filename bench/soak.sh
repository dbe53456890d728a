#!/usr/bin/env bash
# The soak: the real service for about ten minutes on a simulated phone that plays a scripted
# sequence of songs, repeats, pauses and unknown descriptions, against a status server that
# fails a third of the exchanges at random (fixed seed). At the end it compares what the service
# printed, reported and counted with what the loop's own code makes of the sequence
# (build/bench/soak_expectation), and its resident memory and open descriptors at the start and
# the end. Runs inside the test sandbox.
#   bench/soak.sh [MINUTES]   default 10
set -euo pipefail
cd "$(dirname "$0")/.."
echo "soak: building the service in build/"
scripts/build >/dev/null
echo "soak: running it for ${1:-10} min in the sandbox; the figures follow at the end"
exec tests/sandbox.sh python3 bench/soak.py "$PWD/build/marlune" "${1:-10}" \
  "$PWD/build/bench/soak_expectation"
