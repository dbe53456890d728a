#!/usr/bin/python3
"""The demonstration, inside tests/sandbox.sh: the real marlune on a simulated phone, reporting
to the real marlune-server.

  demonstration.py MARLUNE MARLUNE_SERVER DATABASE_URL PAGE_SOCKET PAGE_ADDRESS

The owner's commands give the server the sample catalogue (demo/catalogue.csv) and one user,
whose key goes straight into the phone's key.txt; the phone's music.db is the server's own
download. The server then serves on 127.0.0.1, and its page is carried from PAGE_SOCKET (see
demo/relay.py) to PAGE_ADDRESS on this machine. The phone plays one song of the catalogue; the
service's lines, the server's and the reports the server stores are shown as they come, with the
seconds since the start. Once the service has recorded the play, it is stopped, the tally, the
Magisk log and the server's record are shown, and the server is stopped. Exits with status 1
when the service ends, or the play is not recorded within 100 seconds.
"""

import http.client
import json
import os
import queue
import re
import sqlite3
import subprocess
import sys
import threading
import time

import phone
import relay

USER = "demo"
SONG = "Clair de Lune"
DESCRIPTION = "Clair de Lune, Claude Debussy, Suite bergamasque"
IDLE_BEFORE_PLAYING = 2  # seconds of idle cycles before the song starts
PROGRESS_EVERY = 10  # seconds between two lines on what the phone is doing
WATCH_EVERY = 0.5  # seconds between two looks at what the server has stored
TIME_LIMIT = 100  # seconds; the play is recorded after about 57

started = time.monotonic()
lines = queue.Queue()


def show(source, line):
    print("[%3ds] %-7s | %s" % (time.monotonic() - started, source, line), flush=True)


def forward_lines(source, stream):
    for line in stream:
        lines.put((source, line.rstrip("\n")))


def show_lines_of(source, stream):
    threading.Thread(target=forward_lines, args=(source, stream), daemon=True).start()


class Server:
    """marlune-server over one store: the owner's commands, and `serve` once started."""

    def __init__(self, binary, database):
        self.command = [binary, "--database", database]
        self.process = None
        self.port = None

    def owner(self, *arguments, stdout=subprocess.PIPE):
        done = subprocess.run(self.command + list(arguments), stdout=stdout, text=True,
                              encoding="utf-8", check=True)
        return (done.stdout or "").splitlines()

    def serve(self):
        """Starts the server on a port of 127.0.0.1 that the system picks, and shows its lines."""
        self.process = subprocess.Popen(self.command + ["serve", "--listen", "127.0.0.1:0"],
                                        stderr=subprocess.PIPE, text=True, encoding="utf-8")
        for line in self.process.stderr:
            show("server", line.rstrip("\n"))
            listening = re.search(r"listening on http://127\.0\.0\.1:(\d+)", line)
            if listening:
                self.port = int(listening.group(1))
                show_lines_of("server", self.process.stderr)
                return "http://127.0.0.1:%d" % self.port
        raise SystemExit("marlune-server did not start")

    def get(self, target):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            connection.request("GET", target)
            answer = connection.getresponse()
            body = answer.read()
        finally:
            connection.close()
        if answer.status != 200:
            raise OSError("GET %s: status %d" % (target, answer.status))
        return body

    def get_json(self, target):
        return json.loads(self.get(target))

    def stop(self):
        self.process.terminate()
        self.process.wait()


def report_line(play):
    clock = time.strftime("%H:%M:%S", time.localtime(int(play["phone_time"])))
    return "report stored for %s: music %s, videoid %s, phone time %s (%s), session %d" % (
        play["user"], json.dumps(play["music"], ensure_ascii=False), json.dumps(play["videoid"]),
        play["phone_time"], clock, play["session"])


def codes_issued(metrics):
    issued = re.search(r"^marlune_codes_issued_total (\d+)$", metrics, re.MULTILINE)
    return int(issued.group(1)) if issued else 0


def watch_the_server(server):
    """Shows each verification code the server hands out and each report it stores, as seen
    from outside: its metrics and the user's JSON."""
    issued = reports = 0
    while True:
        try:
            now_issued = codes_issued(server.get("/metrics").decode("utf-8"))
            history = server.get_json("/api/users/" + USER)["history"]  # newest first
        except (OSError, ValueError):
            return  # the server has stopped
        for number in range(issued + 1, now_issued + 1):
            lines.put(("server", "handed out a verification code (%d in all)" % number))
        for play in reversed(history[:len(history) - reports]):
            lines.put(("server", report_line(play)))
        issued, reports = now_issued, len(history)
        time.sleep(WATCH_EVERY)


def set_up_the_server(server):
    """The owner's part: the catalogue, the user with the key written to the phone, `serve`,
    and the phone's music.db as the server publishes it."""
    catalogue = os.path.join(phone.DEMO_DIRECTORY, "catalogue.csv")
    for line in server.owner("catalogue", "import", catalogue):
        show("owner", line)
    with open(phone.KEY_FILE, "w", encoding="utf-8") as key_file:
        server.owner("user", "add", USER, stdout=key_file)
    show("owner", "added the user %s; its key went into %s" % (USER, phone.KEY_FILE))
    base_url = server.serve()
    with open(phone.MUSIC_DB, "wb") as music_db:
        music_db.write(server.get("/assets/marlune/music.db"))
    show("owner", "downloaded %s/assets/marlune/music.db into %s" % (base_url, phone.MUSIC_DB))
    return base_url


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


def show_results(server):
    print("== count.db, table count:")
    with sqlite3.connect(phone.COUNT_DB) as tallies:
        for name, count in tallies.execute("SELECT * FROM count"):
            print("   %s: %d play(s)" % (name, count))
    print("== /cache/magisk.log:")
    with open(phone.MAGISK_LOG, encoding="utf-8") as log:
        for line in log:
            print("   " + line.rstrip("\n"))
    print("== marlune-server, /api/users/%s:" % USER)
    user = server.get_json("/api/users/" + USER)
    last = user["last"]
    print("   last report: %s, %d s ago; %d report(s) in the history" % (
        json.dumps(last["music"], ensure_ascii=False), last["seconds_ago"], len(user["history"])))


def main():
    marlune, server_binary, database, page_socket, page_address = sys.argv[1:]
    phone.set_up()
    server = Server(server_binary, database)
    base_url = set_up_the_server(server)
    relay.unix_to_tcp(page_socket, server.port)
    threading.Thread(target=watch_the_server, args=(server,), daemon=True).start()
    os.environ["MSSERVER"] = base_url
    print("== The phone plays \"%s\" from the sample catalogue." % DESCRIPTION)
    print("   It reports to marlune-server, at %s inside the sandbox. Watch the report" % base_url)
    print("   arrive on the server's page: %s (as JSON: %sapi/now)" % (page_address, page_address))
    print("   The service reports the song after 3 steady 5-second cycles (about 15 s) and counts")
    print("   one play after 11 (about 55 s).")
    service = subprocess.Popen([marlune], stdout=subprocess.PIPE, text=True, encoding="utf-8")
    show_lines_of("marlune", service.stdout)
    show("phone", "nothing plays")
    time.sleep(IDLE_BEFORE_PLAYING)
    show("phone", "starts playing: " + DESCRIPTION)
    phone.play(DESCRIPTION)
    deadline = started + TIME_LIMIT
    recorded = wait_for_the_play(service, deadline) and wait_for_the_log_line(deadline)
    service.terminate()
    service.wait()
    if recorded:
        print("== The service recorded the play and was stopped.")
        show_results(server)
    else:
        print("== The play was not recorded.")
    server.stop()
    return 0 if recorded else 1


if __name__ == "__main__":
    sys.exit(main())
