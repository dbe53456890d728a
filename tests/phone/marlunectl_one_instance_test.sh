#!/usr/bin/env bash
# shellcheck disable=SC2317 # the helpers below are called through check and eventually
# One service at every moment, with marlunectl run by SHELL on a simulated phone
# (tests/phone/fake_phone.sh): rounds of starts, stops and restarts at once, while the process
# table is sampled over and over; two services in any sample fail the test (each would count
# every play). Once the storm is over, one start leaves exactly one supervisor and one service.
#
#   marlunectl_one_instance_test.sh MODULE_SOURCE_DIR SHELL...
set -euo pipefail
# shellcheck source=tests/phone/fake_phone.sh
. "$(dirname "$0")/fake_phone.sh" "$@"
running() { [ "$(services)" = 1 ] && [ "$(supervisors)" = 1 ]; }

mkdir -p /sdcard/marlune
printf 'key' >/sdcard/marlune/key.txt
echo run >"$phone/modes"

# Samples the services until the storm is over; writes the largest count seen. A short rest
# between samples leaves the cores to the storm and the tests beside this one.
sample_services() {
  local most=0 count samples=0
  until [ -e "$phone/storm_over" ]; do
    count=$(services)
    [ "$count" -le "$most" ] || most=$count
    samples=$((samples + 1))
    /bin/sleep 0.02
  done
  echo "$most $samples" >"$phone/most_services"
}
sample_services &
sampler=$!

# Each round: three starts at once (today's way of meeting two supervisors), after a stop or with
# the supervisor killed outright (its service left behind for the next one to end), or racing a
# stop or restarts.
rounds=150
for round in $(seq "$rounds"); do
  commands=(start start start)
  case $((round % 5)) in
    0) ctl stop >/dev/null ;;
    1) supervisor_pids | xargs -r kill -KILL 2>/dev/null || true ;;
    2) ctl stop >/dev/null; commands+=(restart) ;;
    3) commands+=(stop) ;;
    4) commands=(restart start start restart) ;;
  esac
  pids=()
  for command in "${commands[@]}"; do
    ctl "$command" >/dev/null 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}"
done
ctl start >/dev/null
check "after the storm, one supervisor and one service" eventually running
/bin/sleep 1
check "and still one of each a moment later" running
touch "$phone/storm_over"
wait "$sampler"
read -r most samples <"$phone/most_services"
check "never two services at once (at most $most in $samples samples over $rounds rounds)" \
  test "$most" -le 1
check "the process table was sampled throughout" test "$samples" -ge 50
exit $((failures > 0))
