#!/usr/bin/env python3
"""Checks a Marlune module zip before it is handed out: its files and their modes, module.prop,
every shell script (sh -n and shellcheck), the service being one static AArch64 executable,
the CA bundle and the resolv.conf. Prints every fault found and exits with status 1 if any.

    check_module.py ZIP
"""

import ipaddress
import re
import struct
import subprocess
import sys
import tempfile
import zipfile

UPDATE_BINARY = "META-INF/com/google/android/update-binary"
UPDATER_SCRIPT = "META-INF/com/google/android/updater-script"

# Every file of the module, with its mode.
EXPECTED_FILES = {
    UPDATE_BINARY: 0o755,
    UPDATER_SCRIPT: 0o644,
    "module.prop": 0o644,
    "customize.sh": 0o644,
    "service.sh": 0o644,
    "marlune": 0o755,
    "cacert.pem": 0o644,
    "system/etc/resolv.conf": 0o644,
}
SHELL_SCRIPTS = [UPDATE_BINARY, "customize.sh", "service.sh"]
PROP_KEYS = ["id", "name", "version", "versionCode", "author", "description"]
MODULE_ID = re.compile(r"^[a-zA-Z][a-zA-Z0-9._-]+$")

ELF_MACHINE_AARCH64 = 183
ELF_TYPE_EXECUTABLE = 2
PROGRAM_HEADER_DYNAMIC = 2
PROGRAM_HEADER_INTERPRETER = 3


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
    if "id" in values and not MODULE_ID.match(values["id"]):
        faults.append(f"module.prop: id {values['id']!r} is not a valid module id")
    if values.get("id") not in (None, "marlune"):
        faults.append(f"module.prop: id {values['id']!r}, wanted 'marlune'")
    if "versionCode" in values and not values["versionCode"].isdigit():
        faults.append(f"module.prop: versionCode {values['versionCode']!r} is not an integer")
    return faults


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


def check_executable(image):
    """Faults of `image` as a static AArch64 executable: no interpreter, no dynamic section."""
    if image[:4] != b"\x7fELF" or image[4] != 2 or image[5] != 1:
        return ["marlune: not a 64-bit little-endian ELF file"]
    elf_type, machine = struct.unpack_from("<HH", image, 16)
    program_headers, = struct.unpack_from("<Q", image, 32)
    entry_size, entry_count = struct.unpack_from("<HH", image, 54)
    faults = []
    if machine != ELF_MACHINE_AARCH64:
        faults.append(f"marlune: machine {machine}, not AArch64")
    if elf_type != ELF_TYPE_EXECUTABLE:
        faults.append(f"marlune: ELF type {elf_type}, not a static executable")
    for index in range(entry_count):
        (kind,) = struct.unpack_from("<I", image, program_headers + index * entry_size)
        if kind == PROGRAM_HEADER_INTERPRETER:
            faults.append("marlune: needs a program interpreter")
        if kind == PROGRAM_HEADER_DYNAMIC:
            faults.append("marlune: has a dynamic section (shared libraries)")
    return faults


def check_ca_bundle(text):
    count = text.count("-----BEGIN CERTIFICATE-----")
    return [] if count > 0 else ["cacert.pem: holds no certificate"]


def check_resolv_conf(text):
    servers = [line.split()[1:] for line in text.splitlines() if line.startswith("nameserver")]
    faults = []
    if not 1 <= len(servers) <= 3:
        faults.append(f"resolv.conf: {len(servers)} name servers, the resolver uses 1 to 3")
    for server in servers:
        try:
            ipaddress.ip_address(server[0] if len(server) == 1 else "")
        except ValueError:
            faults.append(f"resolv.conf: not one address: nameserver {' '.join(server)}")
    return faults


def main():
    with zipfile.ZipFile(sys.argv[1]) as archive:
        names = archive.namelist()

        def text(name):
            return archive.read(name).decode("utf-8") if name in names else None

        faults = check_files(archive) + check_scripts(archive)
        for name, check in (("module.prop", check_module_prop), ("cacert.pem", check_ca_bundle),
                            ("system/etc/resolv.conf", check_resolv_conf)):
            if name in names:
                faults += check(text(name))
        if "marlune" in names:
            faults += check_executable(archive.read("marlune"))
    for fault in faults:
        print(f"{sys.argv[1]}: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
