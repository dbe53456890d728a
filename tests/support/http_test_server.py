#!/usr/bin/python3
"""A scripted HTTP/1.1 server on 127.0.0.1 for the service's tests, over plain TCP or TLS.

  http_test_server.py --script FILE --record-dir DIR --port-file FILE [--port N]
                      [--address IP] [--cert PEM --key PEM]

Start-up: listens on 127.0.0.1 (or IP, such as ::1) at port N, or at a port the system picks, writes that port (decimal and a line
feed) to --port-file through a rename, so the file appears whole, and prints the same line on
standard output. With --cert and --key it speaks TLS with that certificate (chain) and key.
It runs until it is killed.

Script: a JSON object read anew for every request, so a test changes it between exchanges by
renaming a new file onto it. A request is answered from the key equal to its whole target, else
from its path without the query, else from "*", else with 404 and an empty body. A key holds one
response or a list of them: the n-th request to that key since the server started gets the n-th,
and the last one repeats. A response is an object:
  status       integer, default 200
  headers      list of [name, value], sent in this order after the status line
  body         text, sent as UTF-8; or
  body_base64  the body's bytes in base64
  encoding     "gzip", "deflate" (zlib) or "br": the body goes out in that content coding, with a
               Content-Encoding header after the scripted ones
  action       "respond" (default); "hang": never answer, hold the connection until the client
               closes it; "close": close the connection without answering; "truncate": send the
               head with the whole Content-Length and half of the body, then close
  generate     {"size": N, "codings": [...], "chunked": true}: a body made as it is sent and
               never held whole: the scripted body, then zero bytes up to N in all (a negative N
               never ends), put through each coding of the list in turn (Content-Encoding names
               them in that order), sent chunked or, uncoded, with its whole Content-Length
  rate         bytes per second: the body is sent one byte at a time at this pace
  body_file    the path of a file sent as the body, piece by piece, with its Content-Length
Content-Length comes last in the head unless the script gives one. Texts that are not UTF-8
keep their bytes. A script that cannot be read is answered with 500 and a line on stderr.

Records: every request's raw bytes (request line, headers in their order, blank line, then the
body that Content-Length announced) go to DIR/NNNNNN.http, numbered from 000001 in order of
arrival, written before the request is answered and renamed into place, so a reader only ever
sees whole records. Connections are kept alive until the client closes them.
"""

import argparse
import base64
import gzip
import http
import json
import os
import socket
import ssl
import sys
import threading
import time
import zlib

HEAD_END = b"\r\n\r\n"
PIECE = 64 * 1024  # bytes of a generated body made at a time


class Recorder:
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.recorded = 0
        self.calls = {}

    def record(self, raw):
        with self.lock:
            self.recorded += 1
            name = os.path.join(self.directory, "%06d.http" % self.recorded)
        with open(name + ".tmp", "wb") as out:
            out.write(raw)
        os.rename(name + ".tmp", name)

    def call_number(self, key):
        with self.lock:
            self.calls[key] = self.calls.get(key, 0) + 1
            return self.calls[key]


def load_script(path):
    with open(path, "rb") as source:
        return json.loads(source.read().decode("utf-8", "surrogateescape"))


def to_bytes(text):
    return text.encode("utf-8", "surrogateescape")


def pick_response(script, target, recorder):
    path = target.split("?", 1)[0]
    for key in (target, path, "*"):
        if key in script:
            chosen = script[key]
            if isinstance(chosen, list):
                n = recorder.call_number(key)
                return chosen[min(n, len(chosen)) - 1]
            return chosen
    return {"status": 404}


def encode_body(body, coding):
    if coding == "gzip":
        return gzip.compress(body)
    if coding == "deflate":
        return zlib.compress(body)
    if coding == "br":
        import brotli  # only tests of br need Debian's python3-brotli

        return brotli.compress(body)
    raise ValueError("unknown encoding %r" % coding)


class StreamEncoder:
    """One content coding applied piece by piece: process() and finish() give bytes to send.
    Every piece is flushed, so that the first bytes go out at once, layered codings too, however
    busy the machine is."""

    def __init__(self, coding):
        if coding in ("gzip", "deflate"):
            self.zlib = zlib.compressobj(9, zlib.DEFLATED, 31 if coding == "gzip" else 15)
        elif coding == "br":
            import brotli

            self.zlib = None
            self.brotli = brotli.Compressor(quality=5)
        else:
            raise ValueError("unknown encoding %r" % coding)

    def process(self, data):
        if self.zlib:
            return self.zlib.compress(data) + self.zlib.flush(zlib.Z_SYNC_FLUSH)
        return self.brotli.process(data) + self.brotli.flush()

    def finish(self):
        return self.zlib.flush() if self.zlib else self.brotli.finish()


def generated_pieces(prefix, size):
    """The prefix, then zero bytes up to `size` in all (without end when negative)."""
    yield prefix
    zeros = bytes(PIECE)
    left = size - len(prefix)
    while size < 0 or left > 0:
        piece = zeros if size < 0 else zeros[: min(PIECE, left)]
        left -= len(piece)
        yield piece


def coded_pieces(pieces, codings):
    """`pieces` put through each coding in turn, as they come."""
    encoders = [StreamEncoder(coding) for coding in codings]
    for piece in pieces:
        for encoder in encoders:
            piece = encoder.process(piece)
        if piece:
            yield piece
    tail = b""
    for encoder in encoders:
        tail = encoder.process(tail) + encoder.finish()
    if tail:
        yield tail


def send_generated(conn, response, head, prefix):
    generated = response["generate"]
    codings = generated.get("codings", [])
    pieces = coded_pieces(generated_pieces(prefix, int(generated["size"])), codings)
    if codings:
        head = head.replace(b"\r\n\r\n", b"\r\nContent-Encoding: %s\r\n\r\n"
                            % ", ".join(codings).encode())
    chunked = generated.get("chunked", True) or codings or int(generated["size"]) < 0
    if chunked:
        head = head.replace(b"\r\n\r\n", b"\r\nTransfer-Encoding: chunked\r\n\r\n")
    else:
        head = head.replace(b"\r\n\r\n", b"\r\nContent-Length: %d\r\n\r\n" % int(generated["size"]))
    conn.sendall(head)
    for piece in pieces:
        conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
    if chunked:
        conn.sendall(b"0\r\n\r\n")


def send_file(conn, response, path):
    head, _ = response_bytes(response, with_length=False)
    conn.sendall(head[:-2] + b"Content-Length: %d\r\n\r\n" % os.path.getsize(path))
    with open(path, "rb") as source:
        for piece in iter(lambda: source.read(PIECE), b""):
            conn.sendall(piece)


def response_bytes(response, with_length=True):
    status = int(response.get("status", 200))
    try:
        reason = http.HTTPStatus(status).phrase
    except ValueError:
        reason = "Unknown"
    if "body_base64" in response:
        body = base64.b64decode(response["body_base64"])
    else:
        body = to_bytes(response.get("body", ""))
    headers = [(to_bytes(name), to_bytes(value)) for name, value in response.get("headers", [])]
    coding = response.get("encoding")
    if coding:
        body = encode_body(body, coding)
        headers.append((b"Content-Encoding", to_bytes(coding)))
    if with_length and not any(name.lower() == b"content-length" for name, _ in headers):
        headers.append((b"Content-Length", str(len(body)).encode()))
    head = b"HTTP/1.1 %d %s\r\n" % (status, reason.encode())
    head += b"".join(name + b": " + value + b"\r\n" for name, value in headers)
    return head + b"\r\n", body


def read_request(conn, pending):
    """One whole request from `pending` and the connection; None when the client closed."""
    while HEAD_END not in pending:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        pending += chunk
    head, rest = pending.split(HEAD_END, 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        rest += chunk
    return head + HEAD_END + rest[:length], rest[length:]


def answer(conn, raw, options, recorder):
    """Answers one request; False when the connection is to be closed."""
    target = raw.split(b"\r\n", 1)[0].split(b" ")[1].decode("utf-8", "surrogateescape")
    try:
        response = pick_response(load_script(options.script), target, recorder)
    except (OSError, ValueError) as error:
        print("http_test_server: cannot read the script: %s" % error, file=sys.stderr)
        response = {"status": 500, "body": str(error)}
    action = response.get("action", "respond")
    if action == "close":
        return False
    if action == "hang":
        while conn.recv(65536):
            pass
        return False
    if "body_file" in response:
        send_file(conn, response, response["body_file"])
        return True
    if "generate" in response:
        head, prefix = response_bytes(response, with_length=False)
        send_generated(conn, response, head, prefix)
        return True
    head, body = response_bytes(response)
    if "rate" in response:
        conn.sendall(head)
        for offset in range(len(body)):
            conn.sendall(body[offset : offset + 1])
            time.sleep(1 / float(response["rate"]))
        return True
    if action == "truncate":
        conn.sendall(head + body[: len(body) // 2])
        return False
    conn.sendall(head + body)
    return True


def serve_connection(sock, options, recorder, tls):
    try:
        conn = tls.wrap_socket(sock, server_side=True) if tls else sock
        with conn:
            pending = b""
            while True:
                raw, pending = read_request(conn, pending)
                if raw is None:
                    return
                recorder.record(raw)
                if not answer(conn, raw, options, recorder):
                    return
    except (OSError, ssl.SSLError) as error:
        print("http_test_server: connection ended: %s" % error, file=sys.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--record-dir", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    options = parser.parse_args()

    tls = None
    if options.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(options.cert, options.key)

    family = socket.AF_INET6 if ":" in options.address else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((options.address, options.port))
    listener.listen(64)
    port = listener.getsockname()[1]
    with open(options.port_file + ".tmp", "w") as out:
        out.write("%d\n" % port)
    os.rename(options.port_file + ".tmp", options.port_file)
    print(port, flush=True)

    recorder = Recorder(options.record_dir)
    while True:
        sock, _ = listener.accept()
        threading.Thread(
            target=serve_connection, args=(sock, options, recorder, tls), daemon=True
        ).start()


if __name__ == "__main__":
    main()
