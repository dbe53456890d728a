#!/usr/bin/python3
"""The demonstration, inside tests/sandbox.sh: the real marlune on a simulated phone.

  demonstration.py MARLUNE_BINARY

The phone plays one song of the sample catalogue (demo/catalogue.sql) while a local status
server (demo/status_server.py) prints every verification and report it gets. The service's own
lines and the server's are shown as they come, with the seconds since the start. Once the
service has recorded the play, it is stopped, and the tally and the Magisk log are shown.
Exits with status 1 when the service ends, or the play is not recorded within 100 seconds.
"""

import os
import queue
import sqlite3
import subprocess
import sys
import threading
import time

import phone
import status_server

KEY = "demo-key"
SONG = "Clair de Lune"
DESCRIPTION = "Clair de Lune, Claude Debussy, Suite bergamasque"
IDLE_BEFORE_PLAYING = 2  # seconds of idle cycles before the song starts
PROGRESS_EVERY = 10  # seconds between two lines on what the phone is doing
TIME_LIMIT = 100  # seconds; the play is recorded after about 57
PORT_FILE = phone.PHONE_DIRECTORY + "/status-server-port"

started = time.monotonic()
lines = queue.Queue()


def show(source, line):
    print("[%3ds] %-7s | %s" % (time.monotonic() - started, source, line), flush=True)


def forward_lines(source, stream):
    for line in stream:
        lines.put((source, line.rstrip("\n")))


def show_lines_of(source, process):
    threading.Thread(target=forward_lines, args=(source, process.stdout), daemon=True).start()


def wait_for_the_play(service, deadline):
    """Shows lines until the play line; False when the service ends or the deadline passes
    first."""
    probes_before = phone.probes()
    next_progress = time.monotonic() + PROGRESS_EVERY
    while time.monotonic() < deadline:
        try:
            wait = min(next_progress, deadline) - time.monotonic()
            source, line = lines.get(timeout=max(0.0, wait))
        except queue.Empty:
            if service.poll() is not None:
                show("marlune", "ended with status %d" % service.returncode)
                return False
            show("phone", "still playing; dumpsys has run %d times since the song started"
                 % (phone.probes() - probes_before))
            next_progress += PROGRESS_EVERY
            continue
        show(source, line)
        if source == "marlune" and line == "Marlune: %s has been played." % SONG:
            return True
    return False


def wait_for_the_log_line(deadline):
    """The service appends the Magisk log line just after it prints the play line."""
    line = "%s has been played.\n" % SONG
    while time.monotonic() < deadline:
        if os.path.exists(phone.MAGISK_LOG):
            with open(phone.MAGISK_LOG, encoding="utf-8") as log:
                if line in log.read():
                    return True
        time.sleep(0.05)
    return False


def show_results():
    print("== count.db, table count:")
    with sqlite3.connect(phone.COUNT_DB) as tallies:
        for name, count in tallies.execute("SELECT * FROM count"):
            print("   %s: %d play(s)" % (name, count))
    print("== /cache/magisk.log:")
    with open(phone.MAGISK_LOG, encoding="utf-8") as log:
        for line in log:
            print("   " + line.rstrip("\n"))


def main():
    marlune = sys.argv[1]
    phone.set_up(KEY)
    with open(os.path.join(phone.DEMO_DIRECTORY, "catalogue.sql"), encoding="utf-8") as sql:
        phone.make_catalogue(sql.read())
    server, base_url = status_server.start(PORT_FILE, subprocess.PIPE)
    show_lines_of("server", server)
    os.environ["MSSERVER"] = base_url
    print("== The phone plays \"%s\" from the sample catalogue; the status server listens at %s."
          % (DESCRIPTION, base_url))
    print("   The service reports the song after 3 steady 5-second cycles (about 15 s) and counts")
    print("   one play after 11 (about 55 s).")
    service = subprocess.Popen([marlune], stdout=subprocess.PIPE, text=True, encoding="utf-8")
    show_lines_of("marlune", service)
    show("phone", "nothing plays")
    time.sleep(IDLE_BEFORE_PLAYING)
    show("phone", "starts playing: " + DESCRIPTION)
    phone.play(DESCRIPTION)
    deadline = started + TIME_LIMIT
    recorded = wait_for_the_play(service, deadline) and wait_for_the_log_line(deadline)
    service.terminate()
    service.wait()
    server.terminate()
    server.wait()
    if not recorded:
        print("== The play was not recorded.")
        return 1
    print("== The service recorded the play and was stopped.")
    show_results()
    return 0


if __name__ == "__main__":
    sys.exit(main())
