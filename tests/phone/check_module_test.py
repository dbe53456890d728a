#!/usr/bin/env python3
"""The module check on the built zip and on broken copies of it: it passes the zip the build
made, with and without the time it was made at, and names the fault in each broken copy. The
copies are written as the build writes a zip, but for the layout they break.

    check_module_test.py CHECK_MODULE_PY ZIP
"""

import calendar
import os
import re
import struct
import subprocess
import sys
import tempfile
import zipfile

PROP = "module.prop"
BINARY = "marlune"


def with_prop(replace, by):
    return lambda files: files[PROP].__setitem__(0, files[PROP][0].replace(replace, by))


def with_catalogue(source, host):
    def change(files):
        text = re.sub(rb"(?m)^catalogueSource=.*$", b"catalogueSource=" + source, files[PROP][0])
        files[PROP][0] = re.sub(rb"(?m)^catalogueHost=.*$", b"catalogueHost=" + host, text)
    return change


def with_content(name, content):
    return lambda files: files.__setitem__(name, [content, files[name][1]])


def with_mode(name, mode):
    return lambda files: files[name].__setitem__(1, mode)


def without(name):
    return lambda files: files.pop(name)


def aligned_to(image, alignment):
    """The 64-bit little-endian ELF `image` with every loadable segment's alignment set to
    `alignment`, as a link for 4 KB pages leaves it."""
    image = bytearray(image)
    table_at, = struct.unpack_from("<Q", image, 32)
    entry_size, entry_count = struct.unpack_from("<HH", image, 54)
    for index in range(entry_count):
        entry = table_at + index * entry_size
        if struct.unpack_from("<I", image, entry)[0] == 1:  # PT_LOAD
            struct.pack_into("<Q", image, entry + 48, alignment)
    return bytes(image)


def with_alignment(name, alignment, into=None):
    """The binary `name` aligned to `alignment`, in its own place or in `into`'s."""
    return lambda files: files.__setitem__(
        into or name, [aligned_to(files[name][0], alignment), files[into or name][1]])


# (what is broken, how, a text the check must print)
BROKEN = [
    ("a file is missing", without("cacert.pem"), "cacert.pem: missing"),
    ("a stray file", lambda files: files.__setitem__("notes.txt", [b"x", 0o644]),
     "notes.txt: not part of the module"),
    ("the service is not executable", with_mode(BINARY, 0o644), "marlune: mode 644, wanted 755"),
    ("CR LF line ends", with_prop(b"\n", b"\r\n"), "line ends must be LF only"),
    ("an id the framework refuses", with_prop(b"id=marlune", b"id=1marlune"),
     "is not a valid module id"),
    ("another id", with_prop(b"id=marlune", b"id=marlune2"), "wanted 'marlune'"),
    ("a versionCode that is no integer", with_prop(b"versionCode=", b"versionCode=v"),
     "versionCode 'v"),
    ("a missing field", with_prop(b"author=", b"writer="), "author missing"),
    ("a syntax error", with_content("service.sh", b"if then\n"), "service.sh: sh failed"),
    ("a shellcheck finding", with_content("customize.sh", b"# shellcheck shell=sh\necho $1\n"),
     "customize.sh: shellcheck failed"),
    ("a wrong updater-script", with_content("META-INF/com/google/android/updater-script",
                                            b"#MAGISK\r\n"), "must hold exactly #MAGISK"),
    ("a dynamic host executable", with_content(BINARY, open(sys.executable, "rb").read()),
     "not AArch64"),
    ("no certificate", with_content("cacert.pem", b""), "holds no certificate"),
    ("a resolv.conf, which nothing mounts",
     lambda files: files.__setitem__("system/etc/resolv.conf", [b"nameserver 1.1.1.1\n", 0o644]),
     "system/etc/resolv.conf: not part of the module"),
    ("a skip_mount that is not empty", with_content("skip_mount", b"\n"), "must be empty"),
    ("the control script is not executable", with_mode("marlunectl", 0o644),
     "marlunectl: mode 644, wanted 755"),
    ("marlune-plays is not executable", with_mode("marlune-plays", 0o644),
     "marlune-plays: mode 644, wanted 755"),
    ("marlune-plays is a host executable",
     with_content("marlune-plays", open(sys.executable, "rb").read()), "marlune-plays: machine"),
    ("the page is missing", without("webroot/index.html"), "webroot/index.html: missing"),
    ("the page loads a script from the network",
     with_content("webroot/index.html", b'<script src="https://cdn.example/x.js"></script>'),
     "webroot/index.html: reaches for the network"),
    ("the page's script fetches", with_content("webroot/marlune.js", b"fetch('/x')"),
     "webroot/marlune.js: reaches for the network"),
    ("the page's script loads a remote image",
     with_content("webroot/marlune.js", b'image.src = "https://cdn.example/x.png"'),
     "webroot/marlune.js: reaches for the network"),
    ("the page's style loads a remote font",
     with_content("webroot/style.css", b"@font-face { src: url(https://cdn.example/f.woff2) }"),
     "webroot/style.css: reaches for the network"),
    ("a syntax error in marlunectl", with_content("marlunectl", b"case x in\n"),
     "marlunectl: sh failed"),
    ("a shellcheck finding in action.sh", with_content("action.sh", b"#!/system/bin/sh\necho $1\n"),
     "action.sh: shellcheck failed"),
    ("an updateJson that is not https", with_prop(b"author=", b"updateJson=http://x/u.json\nauthor="),
     "is not an https URL"),
    ("an unknown key", with_prop(b"author=", b"updatejson=x\nauthor="), "unknown key updatejson"),
    ("no catalogueHost", with_prop(b"catalogueHost=", b"cataloguehost="), "catalogueHost missing"),
    ("no catalogueSource", with_prop(b"catalogueSource=", b"cataloguesource="),
     "catalogueSource missing"),
    ("an unknown catalogueSource", with_catalogue(b"elsewhere", b""),
     "catalogueSource 'elsewhere' is none of status-server, host, by-hand"),
    ("a catalogueHost with a path", with_catalogue(b"host", b"example.org/x"),
     "catalogueHost 'example.org/x' is not a host with an optional port"),
    ("a host without catalogueSource host", with_catalogue(b"by-hand", b"example.org"),
     "catalogueHost 'example.org' with catalogueSource by-hand"),
    ("catalogueSource host without a host", with_catalogue(b"host", b""),
     "catalogueHost '' with catalogueSource host"),
    ("a description that names another catalogue than catalogueHost",
     with_catalogue(b"host", b"other.example.org:8443"),
     "does not end with 'Catalogue from other.example.org:8443.'"),
    ("a description that says another catalogue source", with_catalogue(b"by-hand", b""),
     "does not end with 'Catalogue: put music.db in /sdcard/marlune by hand.'"),
    ("the licence is missing", without("LICENSE"), "LICENSE: missing"),
    ("marlune-now is missing", without("marlune-now"), "marlune-now: missing"),
    ("marlune-refresh is not executable", with_mode("marlune-refresh", 0o644),
     "marlune-refresh: mode 644, wanted 755"),
    ("marlune-now is a host executable",
     with_content("marlune-now", open(sys.executable, "rb").read()), "marlune-now: machine"),
    ("the service linked for 4 KB pages", with_alignment(BINARY, 4096),
     "marlune: loadable segment 0 is aligned to 4096 bytes, less than the 16384"),
    ("a companion linked for 4 KB pages", with_alignment("marlune-refresh", 4096),
     "marlune-refresh: loadable segment 1 is aligned to 4096 bytes"),
    ("an ELF file where no program belongs", with_alignment(BINARY, 4096, into="skip_mount"),
     "skip_mount: loadable segment 0 is aligned to 4096 bytes"),
]


def read_zip(path):
    with zipfile.ZipFile(path) as archive:
        return {info.filename: [archive.read(info), (info.external_attr >> 16) & 0o7777]
                for info in archive.infolist() if not info.is_dir()}


def write_raw(path, files, order=sorted, date_time=lambda name: (1980, 1, 1, 0, 0, 0),
              extra=lambda name: b""):
    """The zip `path` of `files` in `order`, each entry with its `date_time` and `extra` field."""
    with zipfile.ZipFile(path, "w") as archive:
        for name in order(files):
            info = zipfile.ZipInfo(name, date_time(name))
            info.external_attr = (0o100000 | files[name][1]) << 16
            info.extra = extra(name)
            archive.writestr(info, files[name][0])


# A layout that would make two builds differ: (what, how the entries are written, the fault).
LAYOUT_BROKEN = [
    ("entries out of order", {"order": lambda files: sorted(files, reverse=True)},
     "the entries are not sorted by name"),
    ("one entry of another time",
     {"date_time": lambda name: (2001, 1, 1, 0, 0, 0) if name == "LICENSE" else (1980, 1, 1, 0, 0, 0)},
     "the entries carry 2 times, not one"),
    ("an owner in an extra field",
     {"extra": lambda name: b"ux\x0b\x00\x01\x04\xe8\x03\x00\x00\x04\xe8\x03\x00\x00"},
     "marlune: has an extra field"),
]


def run_check(check, path, epoch=None):
    environment = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
    if epoch is not None:
        environment["SOURCE_DATE_EPOCH"] = str(epoch)
    return subprocess.run([sys.executable, check, path], capture_output=True, text=True,
                          env=environment)


def made_at(path):
    """The Unix time of the zip's first entry."""
    with zipfile.ZipFile(path) as archive:
        return calendar.timegm(archive.infolist()[0].date_time + (0, 0, 0))


def main():
    check, good_zip = sys.argv[1], sys.argv[2]
    sys.path.insert(0, os.path.dirname(os.path.abspath(check)))
    from zip_module import write_entries
    failures = 0
    for what, epoch in (("", None), (" with the time it was made at", made_at(good_zip))):
        good = run_check(check, good_zip, epoch)
        if good.returncode != 0:
            print(f"FAIL - the built zip is refused{what}:\n{good.stderr}")
            failures += 1

    def refused(what, path, fault, epoch=None):
        run = run_check(check, path, epoch)
        if run.returncode == 1 and fault in run.stderr:
            print(f"ok - {what}: refused")
            return 0
        print(f"FAIL - {what}: status {run.returncode}, wanted 1 and {fault!r}:\n{run.stderr}")
        return 1

    failures += refused("a time other than SOURCE_DATE_EPOCH's", good_zip,
                        "not SOURCE_DATE_EPOCH's", made_at(good_zip) + 86400)
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "broken.zip")
        for what, breaking, fault in BROKEN:
            files = read_zip(good_zip)
            breaking(files)
            write_entries(path, files, 0)
            failures += refused(what, path, fault)
        for what, layout, fault in LAYOUT_BROKEN:
            write_raw(path, read_zip(good_zip), **layout)
            failures += refused(what, path, fault)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
