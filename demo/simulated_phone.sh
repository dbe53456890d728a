#!/usr/bin/env bash
# Inside the sandbox: lays out a phone with shared storage, a key and no media playing, runs the
# service on it for a few seconds and shows what it printed and the files it left.
set -euo pipefail
marlune=$1

mkdir -p /sdcard/marlune /cache /tmp/phone-bin
printf 'demo-key' > /sdcard/marlune/key.txt
cat > /tmp/phone-bin/dumpsys <<'DUMP'
#!/bin/sh
echo "MEDIA SESSION SERVICE (dumpsys media_session)"
echo "  Sessions Stack - have 0 sessions:"
DUMP
chmod +x /tmp/phone-bin/dumpsys
export PATH=/tmp/phone-bin:$PATH

echo "== running marlune for 5 seconds on a phone with a key and nothing playing"
timeout 5 "$marlune" || true
echo "== files in /sdcard/marlune"
ls -l /sdcard/marlune
echo "== count.db"
sqlite3 /sdcard/marlune/count.db .schema
