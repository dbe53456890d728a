#!/usr/bin/env python3
"""Checks that every path and name ARCHITECTURE.md sets in backticks still exists, so that the
map fails the lint when the code moves under it. A relative path (it holds a "/" and does not
start with one) must name a tracked file or folder, from the top or from any folder, or match
one as a glob; a command must start with a tracked script or a program on PATH; a call such as
`pause(1 s)` must name a function that occurs; any other name (a symbol, a unit, a file of the
phone, an option, a setting before its "=") must occur in a tracked file that is not
documentation.

    architecture_names.py [MAP]
"""

import fnmatch
import re
import shutil
import subprocess
import sys

DOCUMENTATION = (".md",)
BUILD_TREES = ("build", "build-", "dist")  # what the scripts make and never track


def tracked_files():
    listing = subprocess.run(["git", "ls-files", "-z"], check=True, capture_output=True).stdout
    return [name for name in listing.decode().split("\0") if name]


def folders_of(files):
    folders = set()
    for name in files:
        parts = name.split("/")[:-1]
        for end in range(1, len(parts) + 1):
            folders.add("/".join(parts[:end]))
    return folders


def source_text(files):
    texts = []
    for name in files:
        if name.endswith(DOCUMENTATION):
            continue
        try:
            with open(name, encoding="utf-8", errors="replace") as source:
                texts.append(source.read())
        except (IsADirectoryError, FileNotFoundError):
            continue
    return "\n".join(texts)


def is_relative_path(name):
    return "/" in name and not name.startswith("/") and " " not in name


def path_exists(name, files, folders):
    path = name.rstrip("/")
    if path.startswith(BUILD_TREES) and "/" not in path:
        return True
    entries = files + sorted(folders)
    if "*" in path:
        return any(fnmatch.fnmatch(entry, path) or fnmatch.fnmatch(entry, "*/" + path)
                   for entry in entries)
    # A unit is named without its extension: page/page_routes for its .hpp and .cpp.
    return any(named == path or named.endswith("/" + path)
               for entry in entries for named in (entry, entry.rsplit(".", 1)[0]))


def command_exists(name, files):
    program = name.split()[0]
    return (any(entry == program or entry.endswith("/" + program) for entry in files) or
            shutil.which(program) is not None)


def missing_names(map_text, files):
    folders = folders_of(files)
    text = source_text(files)
    for name in sorted(set(re.findall(r"`([^`\n]+)`", map_text))):
        call = re.fullmatch(r"(\w+)\(.*\)", name)
        if call:
            found = re.search(r"\b" + call.group(1) + r"\(", text) is not None
        elif is_relative_path(name):
            found = path_exists(name, files, folders)
        elif " " in name:
            found = command_exists(name, files)
        else:
            name_only = name.split("=")[0] or name
            found = name_only in text or any(entry.endswith("/" + name) for entry in files)
        if not found:
            yield name


def main():
    map_path = sys.argv[1] if len(sys.argv) > 1 else "ARCHITECTURE.md"
    with open(map_path, encoding="utf-8") as map_file:
        map_text = map_file.read()
    missing = list(missing_names(map_text, tracked_files()))
    for name in missing:
        print(f"{map_path}: `{name}` names nothing in the tree")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
