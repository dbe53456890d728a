#!/system/bin/sh
# Late-start script of the Marlune module, run once per boot by the root framework. It returns
# at once and, in the background, waits for the end of boot and for shared storage (the
# working directory lives there), then hands over to marlunectl, whose supervisor keeps the
# service running.

MODDIR=${0%/*}
POLL_PAUSE=5 # seconds between two looks at the boot state

wait_for_boot_and_storage() {
  until [ "$(getprop sys.boot_completed)" = 1 ]; do sleep "$POLL_PAUSE"; done
  until [ -d /sdcard/Android ]; do sleep "$POLL_PAUSE"; done
}

{
  wait_for_boot_and_storage
  sh "$MODDIR/marlunectl" start
} </dev/null >/dev/null 2>&1 &
