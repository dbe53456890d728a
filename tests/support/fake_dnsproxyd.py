#!/usr/bin/python3
r"""A fake of Android's resolver daemon (dnsproxyd) for the tests: a unix stream socket server
that answers the `getaddrinfo` command the way the phone's daemon does, from a script.

  fake_dnsproxyd.py SOCKET_PATH SCRIPT_JSON LOG_PATH

Start-up: the socket is bound and listening under a temporary name in SOCKET_PATH's directory
and then renamed onto SOCKET_PATH, so SOCKET_PATH appears only once connects succeed; then the
line "ready" goes to standard output. LOG_PATH is made empty before that. The server runs until
it is killed, serving any number of connections, each on a thread of its own (a silent answer
holds only its own connection); one connection serves one command and is closed after it.

Script: a JSON object, read anew for every command, so a test changes it between lookups by
renaming a new file onto it. A command's host name picks the answer from the key equal to it,
else from "*", else the default: 401 with EAI_NONAME (8). An answer is one of:
  ["192.0.2.1", "2001:db8::1", ...]
                 222 and one record per address, in this order, duplicates kept as given. With
                 ai_family 2 or 10 in the command only the addresses of that family are sent.
  {"addresses": [...], "canonical": "NAME", "cut_at": N, "delay": SECONDS}
                 the same, every record carrying NAME as its canonical name; with cut_at only
                 the reply's first N bytes are sent before the close; delay waits first
  {"eai": 8}     401 with that EAI code (bionic's numbering: 2 AGAIN, 4 FAIL, 7 NODATA,
                 8 NONAME, ...)
  {"text": "500 Command not recognized"}
                 the text and its NUL, as the daemon's text replies go
  {"raw_hex": "32323200 00000002"}
                 exactly these bytes (hexadecimal, blanks ignored), then the close
  "silent"       read the command, never answer, hold the connection until the client closes
  "cut"          the reply for 192.0.2.1 cut in the middle of its socket address, then the close
"delay" may accompany any object answer.

Log: one line per command received, before it is answered, appended to LOG_PATH and flushed:
the bytes of the connection's first read without the final NUL, with bytes outside 0x20-0x7e
and the backslash written as \xNN. A read that does not end with the NUL (the daemon takes a
command only whole, in one read) is logged with the prefix "UNTERMINATED " and answered with
"500 Command not terminated". A connection closed before sending anything logs nothing.
A command other than getaddrinfo with its 7 arguments is answered with
"500 Command not recognized". A script that cannot be read ends the connection without an
answer, with a line on standard error.
"""

import ipaddress
import json
import os
import socket
import struct
import sys
import threading
import time

AF_INET = 2
AF_INET6 = 10
EAI_NONAME = 8
MAX_COMMAND = 4096


def be32(value):
    return struct.pack(">I", value)


def sockaddr(address):
    """The Linux layout of a sockaddr_in (16 bytes) or sockaddr_in6 (28 bytes), port 0."""
    ip = ipaddress.ip_address(address)
    if ip.version == 4:
        return struct.pack("<H", AF_INET) + b"\0\0" + ip.packed + b"\0" * 8
    return struct.pack("<H", AF_INET6) + b"\0\0" + b"\0" * 4 + ip.packed + b"\0" * 4


def family_of(address):
    return AF_INET if ipaddress.ip_address(address).version == 4 else AF_INET6


def address_reply(addresses, canonical, wanted_family):
    reply = b"222\0"
    canonical_bytes = canonical.encode() + b"\0" if canonical else b""
    for address in addresses:
        family = family_of(address)
        if wanted_family not in (0, family):
            continue
        addr = sockaddr(address)
        reply += be32(1) + be32(0) + be32(family) + be32(socket.SOCK_STREAM) + be32(6)
        reply += be32(len(addr)) + addr
        reply += be32(len(canonical_bytes)) + canonical_bytes
    return reply + be32(0)


def error_reply(code):
    return b"401\0" + be32(4) + struct.pack("<i", code)


def text_reply(text):
    return text.encode() + b"\0"


def logged_form(data):
    return "".join(
        chr(byte) if 0x20 <= byte <= 0x7E and byte != 0x5C else "\\x%02x" % byte for byte in data
    )


class Log:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        open(path, "w").close()

    def write(self, line):
        with self.lock, open(self.path, "a") as out:
            out.write(line + "\n")
            out.flush()


def pick_answer(script_path, host):
    with open(script_path, "rb") as source:
        script = json.loads(source.read().decode("utf-8"))
    if host in script:
        return script[host]
    return script.get("*", {"eai": EAI_NONAME})


def reply_for(answer, wanted_family):
    """The bytes to send for a scripted answer; None for silence."""
    if answer == "silent":
        return None
    if answer == "cut":
        whole = address_reply(["192.0.2.1"], None, 0)
        return whole[: 4 + 4 * 6 + 8]
    if isinstance(answer, list):
        return address_reply(answer, None, wanted_family)
    if "delay" in answer:
        time.sleep(float(answer["delay"]))
    if "eai" in answer:
        return error_reply(int(answer["eai"]))
    if "text" in answer:
        return text_reply(answer["text"])
    if "raw_hex" in answer:
        return bytes.fromhex(answer["raw_hex"])
    whole = address_reply(answer["addresses"], answer.get("canonical"), wanted_family)
    return whole[: answer["cut_at"]] if "cut_at" in answer else whole


def hold_until_closed(conn):
    while conn.recv(MAX_COMMAND):
        pass


def serve(conn, script_path, log):
    with conn:
        data = conn.recv(MAX_COMMAND)
        if not data:
            return
        if not data.endswith(b"\0"):
            log.write("UNTERMINATED " + logged_form(data))
            conn.sendall(text_reply("500 Command not terminated"))
            return
        command = data[:-1]
        log.write(logged_form(command))
        words = command.split(b" ")
        if len(words) != 8 or words[0] != b"getaddrinfo":
            conn.sendall(text_reply("500 Command not recognized"))
            return
        host = words[1].decode("latin-1")
        try:
            wanted_family = int(words[4])
        except ValueError:
            wanted_family = 0
        reply = reply_for(pick_answer(script_path, host), wanted_family)
        if reply is None:
            hold_until_closed(conn)
            return
        conn.sendall(reply)


def serve_quietly(conn, script_path, log):
    try:
        serve(conn, script_path, log)
    except (OSError, ValueError) as error:
        print("fake_dnsproxyd: connection ended: %s" % error, file=sys.stderr)


def listen(socket_path):
    temporary = os.path.join(os.path.dirname(socket_path) or ".", ".dnsproxyd.%d" % os.getpid())
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(temporary)
    listener.listen(64)
    os.rename(temporary, socket_path)
    return listener


def main():
    if len(sys.argv) != 4:
        print("usage: fake_dnsproxyd.py SOCKET_PATH SCRIPT_JSON LOG_PATH", file=sys.stderr)
        return 2
    socket_path, script_path, log_path = sys.argv[1:]
    log = Log(log_path)
    listener = listen(socket_path)
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(
            target=serve_quietly, args=(conn, script_path, log), daemon=True
        ).start()


if __name__ == "__main__":
    sys.exit(main())
