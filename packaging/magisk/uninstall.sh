#!/system/bin/sh
# Run by the root framework when the module is removed: stops the service, forgets the
# supervisor's state once the module itself goes (not for an update), and says what stays.

MODDIR=${0%/*}
sh "$MODDIR/marlunectl" stop
if [ -e "$MODDIR/remove" ] && [ ! -e "$MODDIR/update" ]; then sh "$MODDIR/marlunectl" forget; fi
echo "Marlune is uninstalled. Your files on shared storage (key.txt, server.txt, music.db," \
  "count.db, marlune.log in the marlune directory) are kept: delete the directory to remove them."
