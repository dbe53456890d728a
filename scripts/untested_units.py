#!/usr/bin/env python3
"""Checks that every unit with logic (a src/ source other than a main.cpp) has a test binary of
its own, tests/.../UNIT_test.cpp or .py, or is listed in ARCHITECTURE.md under the heading line
"Reached only through others:" as a bullet "- `UNIT`: what reaches it", so that a unit never
goes untested without the map saying so. A listed unit that has a test, or no longer exists,
fails too: the list stays true.

    untested_units.py [MAP]
"""

import re
import subprocess
import sys

LIST_HEADING = "Reached only through others:"


def tracked_files():
    listing = subprocess.run(["git", "ls-files", "-z"], check=True, capture_output=True).stdout
    return [name for name in listing.decode().split("\0") if name]


def unit_name(path):
    return path.rsplit("/", 1)[-1].rsplit(".", 1)[0]


def listed_units(map_text):
    """The units of the bullets that follow the heading line, up to the first other line."""
    lines = map_text.splitlines()
    start = next((i for i, line in enumerate(lines) if line.strip() == LIST_HEADING), None)
    if start is None:
        return None
    units = set()
    for line in lines[start + 1:]:
        bullet = re.match(r"- `([^`]+)`:", line)
        if bullet:
            units.add(bullet.group(1))
        elif not line.startswith("  "):  # a bullet's continuation is indented
            break
    return units


def main():
    map_path = sys.argv[1] if len(sys.argv) > 1 else "ARCHITECTURE.md"
    with open(map_path, encoding="utf-8") as map_file:
        listed = listed_units(map_file.read())
    if listed is None:
        print(f'{map_path}: no line "{LIST_HEADING}"')
        return 1
    files = tracked_files()
    units = {unit_name(name) for name in files
             if name.startswith("src/") and name.endswith(".cpp") and unit_name(name) != "main"}
    tested = {unit_name(name)[:-len("_test")] for name in files
              if name.startswith("tests/") and re.search(r"_test\.(cpp|py)$", name)}
    problems = [f"{map_path}: `{unit}` has logic and no test, and is not listed as reached only "
                "through others" for unit in sorted(units - tested - listed)]
    problems += [f"{map_path}: `{unit}` is listed as reached only through others, but "
                 + ("has a test of its own" if unit in tested else "is no unit with logic")
                 for unit in sorted(listed) if unit in tested or unit not in units]
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
