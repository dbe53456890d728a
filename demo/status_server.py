#!/usr/bin/python3
"""A small stand-in status server for the service benchmark, on 127.0.0.1.

  status_server.py PORT_FILE     or, from Python, status_server.start(PORT_FILE, stdout)

It listens at a port the system picks, writes that port to PORT_FILE (through a rename, so the
file appears whole) and runs until it is killed. POST /verifykey hands out a fresh 64-character
verification code for any key; POST /musicstatus.html takes a status report. Each verification
and each report is printed as one line on standard output, the report with whether its code was
handed out and not used before. Anything else gets 404.
"""

import http.server
import json
import os
import secrets
import subprocess
import sys
import time


class StatusServer(http.server.HTTPServer):
    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.unused_codes = set()


def clock_time(unix_seconds):
    """The report's time, and the time of day it stands for when it is a text of digits."""
    if isinstance(unix_seconds, str) and unix_seconds.isdigit():
        clock = time.strftime("%H:%M:%S", time.localtime(int(unix_seconds)))
        return "%s (%s)" % (json.dumps(unix_seconds), clock)
    return json.dumps(unix_seconds)


def short(secret, shown=8):
    return secret[:shown] + "..." if len(secret) > shown else secret


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        try:
            body = json.loads(self.rfile.read(length).decode("utf-8"))
        except ValueError as error:
            self.answer(400, "not JSON: %s" % error)
            return
        if self.path == "/verifykey":
            code = secrets.token_hex(32)
            self.server.unused_codes.add(code)
            # Secrets are shown only by their length and first characters, as a real server logs.
            say("verification: key of %d characters (%s), code %s handed out"
                % (len(body.get("key", "")), short(body.get("key", ""), 3), short(code)))
            self.answer(200, code)
        elif self.path == "/musicstatus.html":
            code = body.get("verificationcode", "")
            fresh = code in self.server.unused_codes
            self.server.unused_codes.discard(code)
            say("report: music %s, videoid %s, time %s, code %s %s, resetstatus %s" % (
                json.dumps(body.get("music"), ensure_ascii=False), json.dumps(body.get("videoid")),
                clock_time(body.get("time")), short(code),
                "fresh" if fresh else "NOT HANDED OUT", json.dumps(body.get("resetstatus"))))
            self.answer(200, "OK")
        else:
            self.answer(404, "")

    def answer(self, status, text):
        payload = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, format, *args):  # the lines above say all there is to say
        pass


def say(line):
    print(line, flush=True)


def start(port_file, stdout):
    """Runs this server as a child process printing to `stdout`; gives it and its base URL."""
    server = subprocess.Popen([sys.executable, os.path.abspath(__file__), port_file],
                              stdout=stdout, text=True, encoding="utf-8")
    while not os.path.exists(port_file):
        if server.poll() is not None:
            raise SystemExit("the status server did not start")
        time.sleep(0.05)
    with open(port_file) as port:
        return server, "http://127.0.0.1:" + port.read().strip()


def main():
    server = StatusServer()
    port_file = sys.argv[1]
    with open(port_file + ".new", "w") as out:
        out.write("%d\n" % server.server_address[1])
    os.replace(port_file + ".new", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
