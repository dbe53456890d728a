#!/usr/bin/env bash
# shellcheck disable=SC2317 # the helpers below are called through check and eventually
# marlunectl, run by SHELL on a simulated phone (tests/phone/fake_phone.sh), against files on
# shared storage that another app may plant: server.txt read bounded (a first line over 4096
# bytes, a named pipe or a link is refused with a status line, and the service runs without
# it, once); marlune.log as a link or a named pipe refused without writing through it or
# waiting on it; the trimmed log written in place, whatever lies beside it; and module.prop
# written by several at once without mixing their files.
#
#   marlunectl_hostile_files_test.sh MODULE_SOURCE_DIR SHELL...
set -euo pipefail
# shellcheck source=tests/phone/fake_phone.sh
. "$(dirname "$0")/fake_phone.sh" "$@"
workdir=/sdcard/marlune
log=$workdir/marlune.log
running() { [ "$(services)" = 1 ] && [ "$(supervisors)" = 1 ]; }
status_says() { within "$module/marlunectl" status | grep -xF -- "$1" >/dev/null; }
description_holds() { grep -q "^description=\[.*$1.*\] Counts " "$module/module.prop"; }
# Restarts the service and waits for its new start; the starts so far in $started.
restart() {
  within "$module/marlunectl" restart >/dev/null || true
  started=$((started + 1))
  eventually started_times "$started" || :
}
started=0

mkdir -p "$workdir"
printf 'key' >"$workdir/key.txt"
echo run >"$phone/modes"
within "$module/marlunectl" start >/dev/null
started=1
check "the service runs" eventually running

line_of() { head -c "$1" /dev/zero | tr '\0' a; }
long_refused="refused (its first line is longer than 4096 bytes): marlune runs without a status server"
# server.txt as made by | its status line | MSSERVER as the service gets it
cases=(
  "4096 bytes and a newline|present|$(line_of 4096)"
  "4096 bytes, CR LF and a second line|present|$(line_of 4096)"
  "4097 bytes|$long_refused|unset"
  "a line of 200 KiB|$long_refused|unset"
  "a line of 20 MB|$long_refused|unset"
  "a named pipe|refused (it is not a regular file): marlune runs without a status server|unset"
  "a link to a good server.txt|refused (it is a symbolic link): marlune runs without a status server|unset"
)
for case in "${cases[@]}"; do
  IFS='|' read -r made line expected <<<"$case"
  rm -f "$workdir/server.txt"
  case $made in
    "4096 bytes and a newline") printf '%s\n' "$(line_of 4096)" >"$workdir/server.txt" ;;
    "4096 bytes, CR LF"*) printf '%s\r\nsecond\n' "$(line_of 4096)" >"$workdir/server.txt" ;;
    "4097 bytes") line_of 4097 >"$workdir/server.txt" ;;
    "a line of 200 KiB") { line_of 204800; echo; echo second; } >"$workdir/server.txt" ;;
    "a line of 20 MB") line_of 20971520 >"$workdir/server.txt" ;;
    "a named pipe") mkfifo "$workdir/server.txt" ;;
    "a link"*) printf 'https://status.example.org\n' >/tmp/server.txt
      ln -s /tmp/server.txt "$workdir/server.txt" ;;
  esac
  restart
  check "server.txt of $made: the service starts" test "$(starts)" = "$started"
  check "server.txt of $made: MSSERVER" test "$(cat "$phone/msserver.$started")" = "$expected"
  check "server.txt of $made: status line" status_says "server.txt: $line"
done
check "a refusal is in the description" eventually description_holds "; server.txt refused: it is a symbolic link"
check "the service runs on, once" running
/bin/sleep 0.5
check "and is not started again" test "$(starts)" = "$started"
rm -f "$workdir/server.txt"

# marlune.log planted as a link to a file elsewhere, then as a named pipe.
printf 'untouched\n' >/tmp/elsewhere
rm -f "$log"
ln -s /tmp/elsewhere "$log"
restart
check "with marlune.log a link, the service runs" eventually running
check "nothing is written through the link" test "$(cat /tmp/elsewhere)" = untouched
check "status says the log is refused" \
  status_says "Log: refused (it is a symbolic link): nothing is written to $log"
check "so does the description" eventually description_holds "; marlune.log refused: it is a symbolic link"
check "and Android's log" holds_line "$phone/logcat" "$log refused: it is a symbolic link; nothing is written to it"
check "log says so" test "$(within "$module/marlunectl" log)" = \
  "The log is refused (it is a symbolic link): $log"
rm "$log"
mkfifo "$log"
restart
check "with marlune.log a named pipe, the service runs" eventually running
check "the pipe stays a pipe" test -p "$log"
check "status says the log is refused" \
  status_says "Log: refused (it is not a regular file): nothing is written to $log"
check "log does not wait on the pipe" test "$(within "$module/marlunectl" log)" = \
  "The log is refused (it is not a regular file): $log"
check "stop does not wait on it either" test "$(within "$module/marlunectl" stop)" = "Marlune stopped."
rm "$log"

# The log trimmed in place: a pipe where a copy could be written does not hold the service.
mkfifo "$log.new"
echo flood >"$phone/modes"
restart
check "the log trimmed past its limit reaches the service's last line" \
  eventually holds_line "$log" "last line"
check "the trimmed log is a regular file under its limit" \
  test -f "$log" -a ! -L "$log" -a "$(wc -c <"$log")" -le 1048576
check "the pipe beside it stays a pipe" test -p "$log.new"
rm "$log.new"

# Writers of module.prop at once, with an awk that marks the file it writes with its pid at the
# start and at the end, and writes it in two halves some tenths of a second apart (by its pid): a
# file moved into place half-written by another writer has two marks that differ.
cat >"$phone/bin/awk" <<EOF
#!/bin/sh
case "\$*" in *module.prop*) ;; *) exec $(command -v awk) "\$@" ;; esac
output=\$(echo "# begun by \$\$"; $(command -v awk) "\$@" | grep -v '^# '; echo "# ended by \$\$"; echo .)
output=\${output%.}
half=\$((\${#output} / 2))
printf '%s' "\$output" | head -c \$half
/bin/sleep 0.\$((\$\$ % 5 + 1))
printf '%s' "\$output" | tail -c +\$((half + 1))
EOF
chmod +x "$phone/bin/awk"
echo run >"$phone/modes"
most=0
for _ in 1 2 3; do
  restart
  eventually running || :
  for _ in 1 2 3 4 5 6; do within "$module/marlunectl" stop >/dev/null & done
  wait
  marks=$(sed -n 's/^# [a-z]* by //p' "$module/module.prop" | sort -u | wc -l)
  [ "$marks" -le "$most" ] || most=$marks
done
check "six stops at once, three times, leave module.prop as one writer wrote it (marks of $most)" \
  test "$most" = 1
check "with every line of the module" \
  test "$(grep -v -e '^description=' -e '^# ' "$module/module.prop")" = \
  "$(grep -v '^description=' "$module_source/module.prop.in")"
# One description line, stopped; on a failure, what module.prop holds instead.
one_stopped_description() {
  [ "$(grep -c '^description=\[Stopped; 15 plays recorded\] Counts the songs' "$module/module.prop")" = 1 ] ||
    { grep -n '^description=' "$module/module.prop" >&2; return 1; }
}
check "and one description, stopped" one_stopped_description
rm "$phone/bin/awk"
exit $((failures > 0))
