"""The simulated phone of the demonstration and of the service benchmark, inside tests/sandbox.sh.

It is shared storage holding the service's working directory /sdcard/marlune, the Magisk log's
directory /cache, and a media session read through demo/bin/dumpsys, put first on PATH: that
script prints the dump written here last and notes each run in a probe log.
"""

import os
import sqlite3
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "support"))
import media_session  # noqa: E402  (the one layout of the dumps, shared with the tests)

PHONE_DIRECTORY = "/tmp/phone"
DUMP_PATH = PHONE_DIRECTORY + "/media_session.txt"
PROBE_LOG = PHONE_DIRECTORY + "/probes"
WORKING_DIRECTORY = "/sdcard/marlune"
COUNT_DB = WORKING_DIRECTORY + "/count.db"
MUSIC_DB = WORKING_DIRECTORY + "/music.db"
KEY_FILE = WORKING_DIRECTORY + "/key.txt"
MAGISK_LOG = "/cache/magisk.log"
DEMO_DIRECTORY = os.path.dirname(os.path.abspath(__file__))

def set_up(key=None):
    """Lays out storage with nothing playing, and key.txt holding `key` unless it is None, and
    puts the fake dumpsys on PATH."""
    if os.environ.get("MARLUNE_SANDBOX") != "1":
        raise SystemExit("the simulated phone makes /sdcard and /cache: run it in tests/sandbox.sh")
    for directory in (WORKING_DIRECTORY, "/cache", PHONE_DIRECTORY):
        os.makedirs(directory, exist_ok=True)
    if key is not None:
        with open(KEY_FILE, "w", encoding="utf-8") as key_file:
            key_file.write(key)
    reset_probes()
    show_nothing()
    os.environ["PATH"] = os.path.join(DEMO_DIRECTORY, "bin") + os.pathsep + os.environ["PATH"]


def make_catalogue(sql=None, rows=()):
    """Writes music.db from readable SQL and/or rows of the table `music` (seven columns)."""
    with sqlite3.connect(MUSIC_DB) as catalogue:
        if sql is not None:
            catalogue.executescript(sql)
        catalogue.executemany("INSERT INTO music VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
    catalogue.close()


def play(description):
    """From the next probe on, a media app plays the song with this description."""
    _show(media_session.one_session_dump(description))


def show_nothing():
    """From the next probe on, the media app is paused with nothing loaded."""
    _show(media_session.one_session_dump(None))


def probes():
    """How many times dumpsys has run since set_up or reset_probes."""
    return os.stat(PROBE_LOG).st_size


def reset_probes():
    """Empties the probe log: the count starts again from 0."""
    open(PROBE_LOG, "wb").close()


def _show(dump):
    staged = DUMP_PATH + ".new"
    with open(staged, "w", encoding="utf-8") as out:
        out.write(dump)
    os.replace(staged, DUMP_PATH)
