#!/usr/bin/env python3
"""Checks a Marlune module zip before it is handed out: its files and their modes, module.prop,
every shell script (sh -n and shellcheck), the service and its companions being static AArch64
executables, every ELF file's loadable segments aligned for 16 KB pages, the CA bundle, the empty
skip_mount, a page that reaches for no network, and the layout that makes the zip the same
bytes in every build: entries sorted, one time for all (SOURCE_DATE_EPOCH's, when it is set), no
extra field. The files, their modes and which are scripts or programs come from module_files.txt
beside it. Prints every fault found and exits with status 1 if any.

    [SOURCE_DATE_EPOCH=UNIX_TIME] check_module.py ZIP
"""

import os
import re
import struct
import subprocess
import sys
import tempfile
import zipfile

from zip_module import read_module_files, zip_time

UPDATE_BINARY = "META-INF/com/google/android/update-binary"
UPDATER_SCRIPT = "META-INF/com/google/android/updater-script"

LISTED = read_module_files()
# Every file of the module, with its mode.
EXPECTED_FILES = {name: mode for name, mode, _, _ in LISTED}
SHELL_SCRIPTS = [name for name, _, _, check in LISTED if check == "shell"]
EXECUTABLES = [name for name, _, origin, _ in LISTED if origin == "program"]
PROP_KEYS = ["id", "name", "version", "versionCode", "author", "description"]
# Where the service takes music.db from, and the host built in (empty unless the source is
# host): the description says the same in words.
CATALOGUE_SOURCE_KEY = "catalogueSource"
CATALOGUE_HOST_KEY = "catalogueHost"
CATALOGUE_HOST = re.compile(r"^(?:[A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(?::[0-9]+)?$")
CATALOGUE_NOTES = {
    "status-server": "Catalogue from your status server.",
    "host": "Catalogue from {host}.",
    "by-hand": "Catalogue: put music.db in /sdcard/marlune by hand.",
}
OPTIONAL_PROP_KEYS = ["updateJson"]
WEB_PAGE = [name for name in EXPECTED_FILES if name.startswith("webroot/")]
# Anything in the page that would load from or talk to the network.
# What makes a page load from the network: a remote address where markup, a script or a style
# loads one, or a call that fetches. An address shown as text (the example of server.txt) is not.
REMOTE = r"""["']?(?:(?:https?|wss?):)?//"""
NETWORK = re.compile(r"""(?:\b(?:src|href|action|srcset)\s*=\s*|url\(\s*)""" + REMOTE +
                     r"""|\bfetch\(|XMLHttpRequest|WebSocket|EventSource|sendBeacon|@import|\bimport\(""",
                     re.IGNORECASE)
MODULE_ID = re.compile(r"^[a-zA-Z][a-zA-Z0-9._-]+$")

ELF_MACHINE_AARCH64 = 183
ELF_TYPE_EXECUTABLE = 2
PROGRAM_HEADER_DYNAMIC = 2
PROGRAM_HEADER_INTERPRETER = 3
PROGRAM_HEADER_LOAD = 1
# Android 15 and later also run on kernels with 16 KB pages, which cannot map a segment aligned
# to less.
LEAST_SEGMENT_ALIGNMENT = 16 * 1024


def check_files(archive):
    faults = []
    entries = {info.filename: info for info in archive.infolist() if not info.is_dir()}
    for name in sorted(set(EXPECTED_FILES) - set(entries)):
        faults.append(f"{name}: missing")
    for name in sorted(set(entries) - set(EXPECTED_FILES)):
        faults.append(f"{name}: not part of the module")
    for name, mode in EXPECTED_FILES.items():
        if name in entries:
            found = (entries[name].external_attr >> 16) & 0o7777
            if found != mode:
                faults.append(f"{name}: mode {found:o}, wanted {mode:o}")
    return faults


def check_layout(archive):
    """Faults that would make two builds of the same files give other bytes."""
    entries = archive.infolist()
    names = [entry.filename for entry in entries]
    faults = [] if names == sorted(names) else ["the entries are not sorted by name"]
    times = sorted({entry.date_time for entry in entries})
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is not None and times != [zip_time(int(epoch))]:
        faults.append(f"the entries carry the times {times}, not SOURCE_DATE_EPOCH's "
                      f"{zip_time(int(epoch))}")
    elif len(times) > 1:
        faults.append(f"the entries carry {len(times)} times, not one")
    faults += [f"{entry.filename}: has an extra field" for entry in entries if entry.extra]
    return faults


def check_module_prop(text):
    if "\r" in text:
        return ["module.prop: line ends must be LF only"]
    values, faults = {}, []
    for line in text.splitlines():
        key, equals, value = line.partition("=")
        if not equals:
            faults.append(f"module.prop: not a key=value line: {line!r}")
        elif key in values:
            faults.append(f"module.prop: {key} given twice")
        else:
            values[key] = value
    for key in PROP_KEYS:
        if not values.get(key):
            faults.append(f"module.prop: {key} missing or empty")
    for key in sorted(set(values) - set(PROP_KEYS) - set(OPTIONAL_PROP_KEYS)
                      - {CATALOGUE_SOURCE_KEY, CATALOGUE_HOST_KEY}):
        faults.append(f"module.prop: unknown key {key}")
    if "updateJson" in values and not values["updateJson"].startswith("https://"):
        faults.append(f"module.prop: updateJson {values['updateJson']!r} is not an https URL")
    if "id" in values and not MODULE_ID.match(values["id"]):
        faults.append(f"module.prop: id {values['id']!r} is not a valid module id")
    if values.get("id") not in (None, "marlune"):
        faults.append(f"module.prop: id {values['id']!r}, wanted 'marlune'")
    if "versionCode" in values and not values["versionCode"].isdigit():
        faults.append(f"module.prop: versionCode {values['versionCode']!r} is not an integer")
    return faults + check_catalogue_host(values)


def check_catalogue_host(values):
    faults = [f"module.prop: {key} missing" for key in (CATALOGUE_SOURCE_KEY, CATALOGUE_HOST_KEY)
              if key not in values]
    if faults:
        return faults
    source, host = values[CATALOGUE_SOURCE_KEY], values[CATALOGUE_HOST_KEY]
    if source not in CATALOGUE_NOTES:
        return [f"module.prop: {CATALOGUE_SOURCE_KEY} {source!r} is none of "
                f"{', '.join(CATALOGUE_NOTES)}"]
    if (source == "host") != bool(host):
        return [f"module.prop: {CATALOGUE_HOST_KEY} {host!r} with {CATALOGUE_SOURCE_KEY} {source}"]
    if host and not CATALOGUE_HOST.match(host):
        return [f"module.prop: {CATALOGUE_HOST_KEY} {host!r} is not a host with an optional port"]
    note = CATALOGUE_NOTES[source].format(host=host)
    if not values.get("description", "").endswith(" " + note):
        return [f"module.prop: the description does not end with {note!r}"]
    return []


def check_scripts(archive):
    faults = []
    with tempfile.TemporaryDirectory() as directory:
        for name in SHELL_SCRIPTS:
            if name not in archive.namelist():
                continue
            path = archive.extract(name, directory)
            for command in (["sh", "-n", path], ["shellcheck", "--shell=sh", path]):
                run = subprocess.run(command, capture_output=True, text=True)
                if run.returncode != 0:
                    faults.append(f"{name}: {command[0]} failed:\n{run.stdout}{run.stderr}")
    if UPDATER_SCRIPT in archive.namelist() and archive.read(UPDATER_SCRIPT) != b"#MAGISK\n":
        faults.append(f"{UPDATER_SCRIPT}: must hold exactly #MAGISK")
    return faults


def check_executable(name, image):
    """Faults of `image` as a static AArch64 executable: no interpreter, no dynamic section."""
    if image[:4] != b"\x7fELF" or image[4] != 2 or image[5] != 1:
        return [f"{name}: not a 64-bit little-endian ELF file"]
    elf_type, machine = struct.unpack_from("<HH", image, 16)
    program_headers, = struct.unpack_from("<Q", image, 32)
    entry_size, entry_count = struct.unpack_from("<HH", image, 54)
    faults = []
    if machine != ELF_MACHINE_AARCH64:
        faults.append(f"{name}: machine {machine}, not AArch64")
    if elf_type != ELF_TYPE_EXECUTABLE:
        faults.append(f"{name}: ELF type {elf_type}, not a static executable")
    for index in range(entry_count):
        (kind,) = struct.unpack_from("<I", image, program_headers + index * entry_size)
        if kind == PROGRAM_HEADER_INTERPRETER:
            faults.append(f"{name}: needs a program interpreter")
        if kind == PROGRAM_HEADER_DYNAMIC:
            faults.append(f"{name}: has a dynamic section (shared libraries)")
    return faults


def load_alignments(image):
    """The alignment of each PT_LOAD segment of the ELF file `image`, of either class and byte
    order; None when its headers lie outside it."""
    order = "<" if image[5:6] == b"\x01" else ">"
    if image[4:5] == b"\x02":
        table, header_layout, entry_layout = 32, "Q14xHH", "I44xQ"
    else:
        table, header_layout, entry_layout = 28, "I10xHH", "I24xI"
    try:
        table_at, entry_size, entry_count = struct.unpack_from(order + header_layout, image, table)
        if entry_size < struct.calcsize(order + entry_layout):
            return None
        entries = (struct.unpack_from(order + entry_layout, image, table_at + index * entry_size)
                   for index in range(entry_count))
        return [alignment for kind, alignment in entries if kind == PROGRAM_HEADER_LOAD]
    except struct.error:
        return None


def check_segment_alignment(name, image):
    """Faults of the ELF file `image` whose loadable segments a 16 KB page cannot map."""
    alignments = load_alignments(image)
    if alignments is None:
        return [f"{name}: its ELF headers lie outside the file"]
    return [f"{name}: loadable segment {index} is aligned to {alignment} bytes, less than the "
            f"{LEAST_SEGMENT_ALIGNMENT} of 16 KB pages"
            for index, alignment in enumerate(alignments) if alignment < LEAST_SEGMENT_ALIGNMENT]


def check_ca_bundle(text):
    count = text.count("-----BEGIN CERTIFICATE-----")
    return [] if count > 0 else ["cacert.pem: holds no certificate"]


def check_skip_mount(content):
    return [] if content == b"" else ["skip_mount: must be empty"]


def check_page(name, text):
    found = NETWORK.search(text)
    return [f"{name}: reaches for the network: {found.group(0)!r}"] if found else []


def main():
    with zipfile.ZipFile(sys.argv[1]) as archive:
        names = archive.namelist()

        def text(name):
            return archive.read(name).decode("utf-8") if name in names else None

        faults = check_files(archive) + check_layout(archive) + check_scripts(archive)
        for name, check in (("module.prop", check_module_prop), ("cacert.pem", check_ca_bundle)):
            if name in names:
                faults += check(text(name))
        if "skip_mount" in names:
            faults += check_skip_mount(archive.read("skip_mount"))
        for name in WEB_PAGE:
            if name in names:
                faults += check_page(name, text(name))
        for name in EXECUTABLES:
            if name in names:
                faults += check_executable(name, archive.read(name))
        for name in names:
            image = archive.read(name)
            if image[:4] == b"\x7fELF":
                faults += check_segment_alignment(name, image)
    for fault in faults:
        print(f"{sys.argv[1]}: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
