#!/usr/bin/env python3
"""The facts that the service's C++ and the module's shell scripts each hold a copy of agree: the
working directory's candidate parents and name, the working directory's files, the idle pause's
variable and its most, the status server's variable, and the programs the installer makes
executable; and those of the build's catalogue choice: its kinds, as the build sets them, the
zip's check knows them and the module's scripts tell them apart, and the description's words for
each. Each disagreement is printed with the two files that hold the copies; copies of the tree
with one side changed show that each is found.

    shared_facts_test.py PROJECT_SOURCE_DIR
"""

import os
import re
import sys

SOURCE = sys.argv[1]
MODULE = "packaging/magisk"
LOCATIONS = "src/storage/locations.hpp"
LIMITS = "src/base/limits.hpp"
IDLE_PAUSE = "src/tracker/idle_pause.cpp"
STATUS_SERVER = "src/net/status_server.cpp"
MARLUNECTL = f"{MODULE}/marlunectl"
CUSTOMIZE = f"{MODULE}/customize.sh"
TOP_CMAKE = "CMakeLists.txt"
MODULE_CMAKE = f"{MODULE}/CMakeLists.txt"
CHECK_MODULE = f"{MODULE}/check_module.py"
# The kind the module's scripts take when module.prop names none they tell apart.
DEFAULT_KIND = "status-server"
# The folder of shared storage itself, which the boot script waits for: no working directory.
STORAGE_OWN_FOLDER = "Android"

sys.path.insert(0, os.path.join(SOURCE, MODULE))
# The module's list of files, as the zip's check reads it.
from check_module import LISTED  # noqa: E402


def read_source(path):
    with open(os.path.join(SOURCE, path), encoding="utf-8") as source:
        return source.read()


# Below, `read` reads a file of the tree: the real one, or a copy with one side changed.
def one(read, pattern, path):
    """The first group of `pattern`'s one match in `path`; a missing match is a fault of its own."""
    found = re.findall(pattern, read(path), re.MULTILINE | re.DOTALL)
    if len(found) != 1:
        raise LookupError(f"{path}: {len(found)} matches of {pattern!r}, wanted 1")
    return found[0]


def cpp_string(read, name, path):
    return one(read, rf'\b{name}\s*=\s*"([^"]*)"', path)


def parents_in_cpp(read):
    body = one(read, r"\bkWorkingDirectoryParents\s*=\s*\{(.*?)\};", LOCATIONS)
    return re.findall(r'"([^"]*)"', body)


def parents_in_marlunectl(read):
    return one(read, r'^WORKING_PARENTS="([^"]*)"', MARLUNECTL).split()


def module_scripts():
    return [name for name, _, _, check in LISTED if check == "shell"]


def working_directory_names(read):
    """The names the module's scripts give a folder right under a candidate parent, each with
    the script naming it."""
    parents = "|".join(re.escape(parent) for parent in parents_in_cpp(read) + ["$parent"])
    names = set()
    for script in module_scripts():
        path = f"{MODULE}/{script}"
        for name in re.findall(rf"(?:{parents})/([A-Za-z0-9._-]+)", read(path)):
            if name != STORAGE_OWN_FOLDER:
                names.add((name, path))
    return names


def file_names_unnamed_by_scripts(read):
    """The working directory's files that locations.hpp names and no module script names."""
    scripts = "".join(read(f"{MODULE}/{script}") for script in module_scripts())
    return [(name, value) for name in ("kKeyFileName", "kCatalogueFileName", "kCountStoreFileName")
            for value in [cpp_string(read, name, LOCATIONS)]
            if not re.search(rf"(?<![\w.-]){re.escape(value)}(?![\w.-])", scripts)]


def most_idle_pause_in_cpp(read):
    return int(one(read, r"\bkMostIdlePause\{([0-9']+)\}", LIMITS).replace("'", ""))


def programs_made_executable(read):
    return one(read, r'^for program in ([^;]*); do\n\s*set_perm "\$MODPATH/\$program" 0 0 0755',
               CUSTOMIZE).split()


def listed_programs():
    """The module's files of mode 755 that the installer's MODPATH holds (META-INF it does not)."""
    return [name for name, mode, _, _ in LISTED
            if mode == 0o755 and not name.startswith("META-INF/")]


def kinds_in_build(read):
    return sorted(re.findall(r"^\s*set\(MARLUNE_CATALOGUE_KIND ([\w-]+)\)", read(TOP_CMAKE),
                             re.MULTILINE))


def notes_in_check(read):
    """check_module.py's words for each kind, as {kind: note}."""
    body = one(read, r"^CATALOGUE_NOTES = \{\n(.*?)^\}", CHECK_MODULE)
    return dict(re.findall(r'^\s*"([\w-]+)": "([^"]*)",$', body, re.MULTILINE))


def notes_in_build(read):
    notes = re.findall(r'^\s*set\(MARLUNE_CATALOGUE_NOTE "([^"]*)"\)', read(MODULE_CMAKE),
                       re.MULTILINE)
    return sorted(note.replace("${MARLUNE_CATALOGUE_HOST}", "{host}") for note in notes)


def kinds_told_apart(read, path):
    """The kinds of module.prop's catalogueSource that script `path` has a branch of its own for,
    with the default one."""
    body = one(read, r"case \$\(module_prop catalogueSource\) in\n(.*?)^\s*\*\)", path)
    return sorted(set(re.findall(r"^\s*([\w-]+)\)", body, re.MULTILINE)) | {DEFAULT_KIND})


def faults(read):
    found = []

    def agree(what, first_file, first, second_file, second):
        if first != second:
            found.append(f"{what}: {first_file} has {first!r}, {second_file} has {second!r}")

    agree("the working directory's candidate parents", LOCATIONS, parents_in_cpp(read),
          MARLUNECTL, parents_in_marlunectl(read))
    name = cpp_string(read, "kWorkingDirectoryName", LOCATIONS)
    for other, path in sorted(working_directory_names(read)):
        agree("the working directory's name", LOCATIONS, name, path, other)
    for constant, value in file_names_unnamed_by_scripts(read):
        found.append(f"{LOCATIONS} names the working directory's file {value!r} ({constant}), "
                     f"which no script of {MODULE} names")
    agree("the idle pause's variable", IDLE_PAUSE, cpp_string(read, "kVariable", IDLE_PAUSE),
          MARLUNECTL, one(read, r"^\s*(\w+)=\$idle_pause$", MARLUNECTL))
    agree("the most idle pause, in milliseconds", LIMITS, most_idle_pause_in_cpp(read),
          MARLUNECTL, int(one(read, r"^IDLE_PAUSE_MOST=([0-9]+)", MARLUNECTL)))
    agree("the status server's variable", STATUS_SERVER,
          cpp_string(read, "kServerVariable", STATUS_SERVER),
          MARLUNECTL, one(read, r"^\s*(\w+)=\$SERVER$", MARLUNECTL))
    kinds = kinds_in_build(read)
    agree("the catalogue's kinds", TOP_CMAKE, kinds, CHECK_MODULE, sorted(notes_in_check(read)))
    for script in (MARLUNECTL, CUSTOMIZE):
        agree("the catalogue's kinds", TOP_CMAKE, kinds, script, kinds_told_apart(read, script))
    agree("the description's words for each catalogue kind", MODULE_CMAKE, notes_in_build(read),
          CHECK_MODULE, sorted(notes_in_check(read).values()))
    agree("the programs made executable", f"{MODULE}/module_files.txt", sorted(listed_programs()),
          CUSTOMIZE, sorted(programs_made_executable(read)))
    return found


def faults_of(read):
    try:
        return faults(read)
    except LookupError as missing:
        return [f"a fact is no longer where this test reads it: {missing}"]


# (what one side changes alone: in which file, what it replaces by what; a text the fault holds)
ONE_SIDE_CHANGED = [
    ("a parent added to the service's candidates",
     LOCATIONS, '"/data/media/0",', '"/data/media/0", "/mnt/pass_through/0",',
     f"the working directory's candidate parents: {LOCATIONS} has"),
    ("marlunectl's candidates in another order",
     MARLUNECTL, '"/sdcard /storage/emulated/0 ', '"/storage/emulated/0 /sdcard ',
     f"{MARLUNECTL} has ['/storage/emulated/0', '/sdcard'"),
    ("the working directory renamed in the service",
     LOCATIONS, 'kWorkingDirectoryName = "marlune"', 'kWorkingDirectoryName = "Marlune"',
     f"the working directory's name: {LOCATIONS} has 'Marlune', {MARLUNECTL} has 'marlune'"),
    ("the key file renamed in the service", LOCATIONS, '"key.txt"', '"key.conf"',
     "'key.conf' (kKeyFileName), which no script"),
    ("the idle pause's most raised in the service",
     LIMITS, "kMostIdlePause{10'000}", "kMostIdlePause{20'000}",
     f"{LIMITS} has 20000, {MARLUNECTL} has 10000"),
    ("the status server's variable renamed in marlunectl",
     MARLUNECTL, "    MSSERVER=$SERVER\n", "    MARLUNE_SERVER=$SERVER\n",
     f"{MARLUNECTL} has 'MARLUNE_SERVER'"),
    ("a program the installer leaves unexecutable",
     CUSTOMIZE, "marlune-refresh marlunectl; do", "marlunectl; do",
     f"the programs made executable: {MODULE}/module_files.txt has"),
    ("a kind renamed in the build",
     TOP_CMAKE, "set(MARLUNE_CATALOGUE_KIND by-hand)", "set(MARLUNE_CATALOGUE_KIND own-file)",
     f"the catalogue's kinds: {TOP_CMAKE} has ['host', 'own-file', 'status-server'], "
     f"{CHECK_MODULE} has"),
    ("a kind marlunectl does not tell apart",
     MARLUNECTL, "    by-hand) echo", "    by_hand) echo",
     f"{MARLUNECTL} has ['by_hand', 'host', 'status-server']"),
    ("the description's words reworded in the build",
     MODULE_CMAKE, '"Catalogue from your status server."', '"Catalogue from the status server."',
     f"the description's words for each catalogue kind: {MODULE_CMAKE} has"),
]


def changed_tree(changed, old, new):
    """The tree with `old` replaced by `new` in file `changed`."""
    def read(path):
        text = read_source(path)
        return text.replace(old, new) if path == changed else text
    return read


def main():
    found = faults_of(read_source)
    for fault in found:
        print(f"FAIL - {fault}")
    if not found:
        print("ok - the facts shared by the service and the module agree")
    failures = len(found)
    for what, changed, old, new, wanted in ONE_SIDE_CHANGED:
        if old not in read_source(changed):
            print(f"FAIL - {what}: {changed} no longer holds {old!r}; change the case")
            failures += 1
            continue
        found = faults_of(changed_tree(changed, old, new))
        if any(wanted in fault for fault in found):
            print(f"ok - found: {what}")
        else:
            print(f"FAIL - not found: {what}; the faults found: {found}")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
