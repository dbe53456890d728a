#!/usr/bin/env python3
"""Writes the module zip from the staged files that module_files.txt lists, the same bytes from
the same files wherever and whenever it runs: entries sorted by name, each folder before what it
holds, each file with its listed mode, every time the given Unix time (UTC), no owner and no
extra field. Also reads that list, for the zip's check.

    zip_module.py STAGE ZIP UNIX_TIME
"""

import os
import stat
import sys
import time
import zipfile

MODULE_FILES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "module_files.txt")
# The earliest time a zip entry can carry.
EARLIEST_ZIP_TIME = (1980, 1, 1, 0, 0, 0)
UNIX_SYSTEM = 3
FOLDER_MODE = 0o755
MSDOS_FOLDER = 0x10


def read_module_files(path=MODULE_FILES):
    """The lines of the module's list of files, as (path, mode, from, check), in its order."""
    with open(path, encoding="utf-8") as listed:
        lines = [line.split() for line in listed if line[:1] not in ("#", "\n", " ", "\t")]
    bad = [" ".join(fields) for fields in lines if len(fields) != 4]
    if bad:
        sys.exit(f"{path}: not 'PATH MODE FROM CHECK': {bad[0]}")
    return [(name, int(mode, 8), origin, check) for name, mode, origin, check in lines]


def zip_time(unix_time):
    """The entry time of `unix_time`, in UTC, to the two seconds a zip entry holds."""
    moment = time.gmtime(unix_time)[:6]
    if moment < EARLIEST_ZIP_TIME:
        return EARLIEST_ZIP_TIME
    return moment[:5] + (moment[5] - moment[5] % 2,)


def folders_of(names):
    """Every folder that holds one of `names`, as a zip names it ("a/", "a/b/")."""
    folders = set()
    for name in names:
        parts = name.split("/")[:-1]
        folders.update("/".join(parts[:end]) + "/" for end in range(1, len(parts) + 1))
    return folders


def write_entries(path, files, unix_time):
    """Writes the zip `path` of `files`, a mapping of each name to its content and mode."""
    moment = zip_time(unix_time)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in sorted(set(files) | folders_of(files)):
            entry = zipfile.ZipInfo(name, moment)
            entry.create_system = UNIX_SYSTEM
            if name.endswith("/"):
                entry.external_attr = (stat.S_IFDIR | FOLDER_MODE) << 16 | MSDOS_FOLDER
                archive.writestr(entry, b"")
                continue
            content, mode = files[name]
            entry.external_attr = (stat.S_IFREG | mode) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, content)


def main():
    stage, path, unix_time = sys.argv[1], sys.argv[2], int(sys.argv[3])
    files = {}
    for name, mode, _, _ in read_module_files():
        with open(os.path.join(stage, name), "rb") as staged:
            files[name] = (staged.read(), mode)
    write_entries(path, files, unix_time)


if __name__ == "__main__":
    main()
