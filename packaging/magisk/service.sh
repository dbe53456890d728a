#!/system/bin/sh
# Late-start script of the Marlune module, run once per boot by the root framework. It returns
# at once and, in the background, waits for the end of boot and for shared storage, then keeps
# the service running: MSSERVER from server.txt, output appended to marlune.log (kept under a
# size limit), and a new start about a minute after every exit, so that a key.txt or a server
# address added later takes effect without a reboot.

MODDIR=${0%/*}
WORKDIR=/sdcard/marlune
SERVER_FILE=$WORKDIR/server.txt # one line: the status server's base URL
LOG=$WORKDIR/marlune.log
LOG_LIMIT=1048576 # bytes; past it the log keeps its newest half
RESTART_PAUSE=60  # seconds from an exit to the next start
POLL_PAUSE=5      # seconds between two looks at the boot state

# Lengths below count bytes, not characters.
LC_ALL=C
export LC_ALL

wait_for_boot_and_storage() {
  until [ "$(getprop sys.boot_completed)" = 1 ]; do sleep "$POLL_PAUSE"; done
  until [ -d /sdcard/Android ]; do sleep "$POLL_PAUSE"; done
}

log_size() {
  if [ -f "$LOG" ]; then wc -c <"$LOG"; else echo 0; fi
}

# Appends standard input to the log line by line; once the log passes the limit, it keeps only
# its newest half, cut at a line start.
append_to_log() {
  size=$(($(log_size)))
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" >>"$LOG"
    size=$((size + ${#line} + 1))
    if [ "$size" -gt "$LOG_LIMIT" ]; then
      tail -c $((LOG_LIMIT / 2)) "$LOG" | sed 1d >"$LOG.new" && mv "$LOG.new" "$LOG"
      size=$(($(log_size)))
    fi
  done
}

# Runs the service once, in the foreground, with MSSERVER from the first line of server.txt,
# or without MSSERVER when there is no such file.
run_service() {
  if [ -f "$SERVER_FILE" ]; then
    server=
    IFS= read -r server <"$SERVER_FILE"
    MSSERVER=${server%"$(printf '\r')"} "$MODDIR/marlune"
  else
    "$MODDIR/marlune"
  fi
}

keep_running() {
  wait_for_boot_and_storage
  mkdir -p "$WORKDIR"
  while :; do
    {
      echo "service.sh: starting marlune at $(date '+%Y-%m-%d %H:%M:%S')"
      run_service 2>&1
      echo "service.sh: marlune ended with status $?; next start in $RESTART_PAUSE s"
    } </dev/null | append_to_log
    sleep "$RESTART_PAUSE"
  done
}

keep_running &
