#!/usr/bin/env bash
# shellcheck disable=SC2317 # the helpers below are called through check and eventually
# The module's scripts, run by SHELL on a simulated phone (tests/phone/fake_phone.sh), with a
# marlune-plays that never answers and ignores TERM: the service still starts, an end still
# brings a new start, the service's output is still copied past a play, the description is
# still written, and stop still stops; the action button and the page's command return with a
# clear line, and no marlune-plays outlives its time limit (lowered to 1 s here).
#
#   marlunectl_hung_helper_test.sh MODULE_SOURCE_DIR SHELL...
set -euo pipefail
# shellcheck source=tests/phone/fake_phone.sh
. "$(dirname "$0")/fake_phone.sh" "$@"
export MARLUNE_PLAYS_SECONDS=1
no_answer="marlunectl: marlune-plays gave no answer within 1 s"
status_says() { within "$module/marlunectl" status | grep -xF -- "$1" >/dev/null; }
description_like() { grep -qx -- "description=$1" "$module/module.prop"; }
hung_plays() { processes_with /bin/sh "$module/marlune-plays"; }

cat >"$module/marlune-plays" <<'EOF'
#!/bin/sh
trap '' TERM
while :; do /bin/sleep 1; done
EOF
mkdir -p /sdcard/marlune
printf 'key' >/sdcard/marlune/key.txt
printf 'exit 1\nplay\n' >"$phone/modes"

check "start returns" test "$(within "$module/marlunectl" start)" = "Marlune started."
check "the service starts" eventually started_times 1
check "after its end, it starts again" eventually started_times 2
check "the service's output is copied past its play" \
  eventually status_says "Last reason: Can't reach the server."
check "the play is in Android's log" \
  eventually holds_line "$phone/logcat" "Marlune: Clair de Lune, Debussy, Suite has been played."
check "the description tells the state, without a tally" \
  eventually description_like "\[Running since [0-9-]* [0-9:]*\] Counts .*"

action=$(within "$module/action.sh" 2>&1 || true)
check "the action button returns with the status" grep -q '^Service: running since' <<<"$action"
check "and says that marlune-plays gave no answer" grep -qxF -- "$no_answer" <<<"$action"
status=0
within "$module/marlunectl" plays --json >"$phone/json" 2>"$phone/errors" || status=$?
check "the page's command fails (status $status)" test "$status" != 0
check "with the reason" holds_line "$phone/errors" "$no_answer"

check "stop stops" test "$(within "$module/marlunectl" stop)" = "Marlune stopped."
check "and leaves nothing running" no_service_left
check "no marlune-plays outlives its time limit" eventually test "$(hung_plays)" = 0
exit $((failures > 0))
