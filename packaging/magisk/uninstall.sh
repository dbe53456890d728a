#!/system/bin/sh
# Run by the root framework when the module is removed: stops the service and says what stays.

MODDIR=${0%/*}
sh "$MODDIR/marlunectl" stop
echo "Marlune is uninstalled. Your files on shared storage (key.txt, server.txt, music.db," \
  "count.db, marlune.log in the marlune directory) are kept: delete the directory to remove them."
