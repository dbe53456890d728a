#!/system/bin/sh
# The manager's action button: the service's state and the ten most played songs.

MODDIR=${0%/*}
sh "$MODDIR/marlunectl" status
echo
echo "Most played:"
sh "$MODDIR/marlunectl" plays 2>&1 | head -n 11
