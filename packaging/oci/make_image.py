#!/usr/bin/env python3
"""Builds the OCI image archive of marlune-server: one layer with no base image, holding the
dynamic server, the shared libraries its loader names and the loader itself, a passwd and group
with only the server's user, the store's volume, /tmp, the licence, and the few files the C
library and libpq read in an empty root. The same binary, version and SOURCE_DATE_EPOCH (default
0) give the same bytes. `podman load -i FILE.tar` names it localhost/marlune-server:VERSION.

    make_image.py --binary PATH --version VERSION --out FILE.tar
"""

import argparse
import datetime
import gzip
import hashlib
import io
import json
import os
import re
import struct
import subprocess
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
LICENSE = os.path.join(HERE, "..", "..", "LICENSE")
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

USER = "marlune-server"
UID = GID = 10001
STATE = "/var/lib/marlune-server"
SERVER = "/usr/bin/marlune-server"

# The image's own small files: its one user and group,
PASSWD = f"{USER}:x:{UID}:{GID}:{USER}:{STATE}:/usr/sbin/nologin\n"
GROUP = f"{USER}:x:{GID}:\n"
# The C library's own lookups only: users from /etc/passwd (libpq asks for the user's name and
# home), names from /etc/hosts first, so that `--listen localhost:8080` needs no DNS.
NSSWITCH = "passwd: files\ngroup: files\nhosts: files dns\n"
HOSTS = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"

ENV = [
    "PATH=/usr/bin",
    f"MARLUNE_SERVER_DATABASE=sqlite:{STATE}/marlune-server.db",
    "MARLUNE_SERVER_LISTEN=0.0.0.0:8080",
]

OCI_INDEX = "application/vnd.oci.image.index.v1+json"
OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
OCI_CONFIG = "application/vnd.oci.image.config.v1+json"
OCI_LAYER = "application/vnd.oci.image.layer.v1.tar+gzip"
# A tag as OCI registries take it.
TAG = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}")

ELF_X86_64 = 62
PT_INTERP = 3


def fail(message):
    sys.exit(f"make_image.py: {message}")


def elf_interpreter(path):
    """The program interpreter an x86-64 ELF executable names, or None for a static one."""
    with open(path, "rb") as elf:
        data = elf.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        fail(f"{path} is not a 64-bit little-endian ELF file")
    (machine,) = struct.unpack_from("<H", data, 18)
    if machine != ELF_X86_64:
        fail(f"{path} is not an x86-64 program (ELF machine {machine})")
    (phoff,) = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    for index in range(phnum):
        header = phoff + index * phentsize
        (kind,) = struct.unpack_from("<I", data, header)
        if kind == PT_INTERP:
            offset, _, _, size = struct.unpack_from("<QQQQ", data, header + 8)
            return data[offset:offset + size].rstrip(b"\0").decode()
    return None


def parse_loader_list(text):
    """The absolute paths in the loader's --list output (libraries and the loader itself), and
    the names it could not find. The kernel's vDSO, which has no path, is left out."""
    paths, missing = [], []
    for line in text.splitlines():
        line = line.strip()
        if "=>" in line:
            name, found = (part.strip() for part in line.split("=>", 1))
            if found.startswith("not found"):
                missing.append(name)
            elif found.startswith("/"):
                paths.append(found.split(" (", 1)[0])
        elif line.startswith("/"):
            paths.append(line.split(" (", 1)[0])
    return paths, missing


def system_search_dirs(interpreter):
    """The directories the loader searches by itself, without /etc/ld.so.cache (which the image
    has not), as its --help lists them."""
    listed = subprocess.run([interpreter, "--help"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in listed.splitlines()
            if line.strip().endswith("(system search path)")]


def shared_objects(binary):
    """The loader and each shared library it loads for the binary, by the path it loads them
    from; none for a static binary. Exits naming any library the loader cannot find, here or in
    the image."""
    interpreter = elf_interpreter(binary)
    if interpreter is None:
        return []
    listed = subprocess.run([interpreter, "--list", binary], capture_output=True, text=True)
    paths, missing = parse_loader_list(listed.stdout)
    if missing:
        fail(f"the loader cannot find {', '.join(missing)} for {binary}")
    if listed.returncode != 0 or not paths:
        fail(f"{interpreter} --list {binary} failed: {listed.stderr.strip()}")
    search_dirs = system_search_dirs(interpreter)
    unreachable = [path for path in paths
                   if path != interpreter and os.path.dirname(path) not in search_dirs]
    if unreachable:
        fail(f"{', '.join(unreachable)}: outside the loader's own search path "
             f"({', '.join(search_dirs)}), so the image's loader would not find it")
    return sorted(set(paths) | {interpreter})


def read(path):
    with open(path, "rb") as source:
        return source.read()


def layer_entries(binary, libraries):
    """Every file and directory of the layer, as {path: (content or None for a directory, mode,
    owner)}, parents included."""
    root = (0, 0)
    entries = {
        SERVER: (read(binary), 0o755, root),
        "/etc/passwd": (PASSWD.encode(), 0o644, root),
        "/etc/group": (GROUP.encode(), 0o644, root),
        "/etc/nsswitch.conf": (NSSWITCH.encode(), 0o644, root),
        "/etc/hosts": (HOSTS.encode(), 0o644, root),
        CA_BUNDLE: (read(CA_BUNDLE), 0o644, root),
        "/usr/share/doc/marlune-server/LICENSE": (read(LICENSE), 0o644, root),
        "/tmp": (None, 0o1777, root),
        STATE: (None, 0o700, (UID, GID)),
    }
    for library in libraries:
        entries[library] = (read(library), 0o755 if os.access(library, os.X_OK) else 0o644, root)
    for path in list(entries):
        parent = os.path.dirname(path)
        while parent != "/":
            entries.setdefault(parent, (None, 0o755, root))
            parent = os.path.dirname(parent)
    return entries


def tar_bytes(entries, mtime):
    """A tar of {name: (content or None, mode, (uid, gid))}, in path order, every owner numeric
    and every time the given one, so that equal entries give equal bytes."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as archive:
        for name in sorted(entries, key=lambda path: path.strip("/").split("/")):
            content, mode, (uid, gid) = entries[name]
            info = tarfile.TarInfo(name.strip("/"))
            info.mode, info.uid, info.gid, info.mtime = mode, uid, gid, mtime
            if content is None:
                info.type = tarfile.DIRTYPE
                archive.addfile(info)
            else:
                info.size = len(content)
                archive.addfile(info, io.BytesIO(content))
    return out.getvalue()


def canonical_json(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def blob(media_type, data):
    """A content descriptor and the blob's file name in the archive."""
    digest = hashlib.sha256(data).hexdigest()
    return {"mediaType": media_type, "digest": f"sha256:{digest}", "size": len(data)}, \
        f"blobs/sha256/{digest}"


def image_files(binary, version, epoch):
    """The archive's files: oci-layout, index.json and the three blobs."""
    layer_tar = tar_bytes(layer_entries(binary, shared_objects(binary)), epoch)
    layer = gzip.compress(layer_tar, compresslevel=9, mtime=0)
    created = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    created = created.strftime("%Y-%m-%dT%H:%M:%SZ")
    labels = {
        "org.opencontainers.image.title": "marlune-server",
        "org.opencontainers.image.description": "The status server Marlune phones report to",
        "org.opencontainers.image.version": version,
        "org.opencontainers.image.created": created,
        "org.opencontainers.image.licenses": "MIT",
    }
    config = canonical_json({
        "created": created,
        "architecture": "amd64",
        "os": "linux",
        "config": {
            "User": f"{UID}:{GID}",
            "Env": ENV,
            "Entrypoint": [SERVER],
            "Cmd": ["serve"],
            "ExposedPorts": {"8080/tcp": {}},
            "Volumes": {STATE: {}},
            "WorkingDir": STATE,
            "Labels": labels,
        },
        "rootfs": {"type": "layers",
                   "diff_ids": [f"sha256:{hashlib.sha256(layer_tar).hexdigest()}"]},
        "history": [{"created": created, "created_by": "packaging/oci/make_image.py"}],
    })
    config_descriptor, config_name = blob(OCI_CONFIG, config)
    layer_descriptor, layer_name = blob(OCI_LAYER, layer)
    manifest = canonical_json({
        "schemaVersion": 2,
        "mediaType": OCI_MANIFEST,
        "config": config_descriptor,
        "layers": [layer_descriptor],
        "annotations": labels,
    })
    manifest_descriptor, manifest_name = blob(OCI_MANIFEST, manifest)
    manifest_descriptor["annotations"] = {
        "org.opencontainers.image.ref.name": f"localhost/marlune-server:{version}"}
    return {
        "oci-layout": canonical_json({"imageLayoutVersion": "1.0.0"}),
        "index.json": canonical_json({"schemaVersion": 2, "mediaType": OCI_INDEX,
                                     "manifests": [manifest_descriptor]}),
        config_name: config,
        layer_name: layer,
        manifest_name: manifest,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True, help="the marlune-server program")
    parser.add_argument("--version", required=True, help="the image's tag")
    parser.add_argument("--out", required=True, help="the archive to write")
    options = parser.parse_args()
    if not TAG.fullmatch(options.version):
        fail(f"{options.version!r} cannot be an image tag")
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "0")
    if not epoch.isdigit():
        fail(f"SOURCE_DATE_EPOCH is {epoch!r}, not a number of seconds")
    files = image_files(options.binary, options.version, int(epoch))
    entries = {name: (data, 0o644, (0, 0)) for name, data in files.items()}
    entries.update({"blobs": (None, 0o755, (0, 0)), "blobs/sha256": (None, 0o755, (0, 0))})
    archive = tar_bytes(entries, int(epoch))
    partial = options.out + ".partial"
    with open(partial, "wb") as out:
        out.write(archive)
    os.replace(partial, options.out)


if __name__ == "__main__":
    main()
