#!/usr/bin/env python3
"""Unpacks the module's zip into a directory with the modes the zip records, as the installer
does: unpack_module.py MODULE_ZIP DIRECTORY."""
import os
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as archive:
    for info in archive.infolist():
        path = archive.extract(info, sys.argv[2])
        os.chmod(path, (info.external_attr >> 16) & 0o7777)
