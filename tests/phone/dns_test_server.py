#!/usr/bin/env python3
"""A DNS server for tests: answers A queries for the names it is given, over UDP and TCP.

    dns_test_server.py ADDRESS NAME=IPV4 [NAME=IPV4]...

Listens on ADDRESS port 53, prints "ready" once it does, and serves until it is killed. A
known name gets its address (A) and an empty answer for every other type; any other name gets
NXDOMAIN. Every question is printed as "query NAME TYPE", so a test can see who asked what.
"""

import socket
import struct
import sys
import threading

TYPE_A = 1
CLASS_IN = 1
RCODE_NXDOMAIN = 3


def parse_question(message):
    """The queried name (lower case, no final dot), its type and the question's end offset."""
    labels, offset = [], 12
    while message[offset]:
        length = message[offset]
        labels.append(message[offset + 1:offset + 1 + length].decode("ascii").lower())
        offset += 1 + length
    qtype, _qclass = struct.unpack("!HH", message[offset + 1:offset + 5])
    return ".".join(labels), qtype, offset + 5


def answer(message, records):
    query_id, flags = struct.unpack("!HH", message[:4])
    name, qtype, question_end = parse_question(message)
    print(f"query {name} {qtype}", flush=True)
    known = name in records
    response_flags = 0x8000 | 0x0400 | (flags & 0x0100) | 0x0080  # QR, AA, RD echoed, RA
    if not known:
        response_flags |= RCODE_NXDOMAIN
    answers = b""
    if known and qtype == TYPE_A:
        # A pointer to the name in the question (offset 12), then TTL, length and address.
        answers = struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, 60, 4) + socket.inet_aton(
            records[name])
    header = struct.pack("!HHHHHH", query_id, response_flags, 1, 1 if answers else 0, 0, 0)
    return header + message[12:question_end] + answers


def serve_udp(sock, records):
    while True:
        message, peer = sock.recvfrom(4096)
        sock.sendto(answer(message, records), peer)


def serve_tcp_client(connection, records):
    with connection:
        while True:
            size = connection.recv(2)
            if len(size) < 2:
                return
            (length,) = struct.unpack("!H", size)
            message = b""
            while len(message) < length:
                chunk = connection.recv(length - len(message))
                if not chunk:
                    return
                message += chunk
            reply = answer(message, records)
            connection.sendall(struct.pack("!H", len(reply)) + reply)


def serve_tcp(sock, records):
    while True:
        connection, _ = sock.accept()
        threading.Thread(target=serve_tcp_client, args=(connection, records), daemon=True).start()


def main():
    address = sys.argv[1]
    records = dict(argument.lower().split("=", 1) for argument in sys.argv[2:])
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((address, 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((address, 53))
    tcp.listen()
    threading.Thread(target=serve_tcp, args=(tcp, records), daemon=True).start()
    print("ready", flush=True)
    serve_udp(udp, records)


if __name__ == "__main__":
    main()
