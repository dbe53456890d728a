#!/usr/bin/python3
"""Carries TCP connections out of the sandbox, whose network holds only its own loopback,
through a Unix socket in a directory that the sandbox and this machine both see.

  relay.py PORT_FILE SOCKET    on this machine: listens at a port of 127.0.0.1 that the system
                               picks, writes it to PORT_FILE (through a rename, so the file
                               appears whole), and carries each connection to SOCKET
  relay.unix_to_tcp(SOCKET, PORT)    from Python inside the sandbox: the other end, from SOCKET
                                     to 127.0.0.1:PORT, in a thread
"""

import functools
import os
import socket
import sys
import threading


def pump(source, sink):
    """Copies `source` to `sink` until `source` ends; a failure ends both ways at once."""
    try:
        while data := source.recv(65536):
            sink.sendall(data)
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def carry(client, connect):
    try:
        upstream = connect()
    except OSError:
        client.close()
        return
    back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    back.start()
    pump(client, upstream)
    back.join()
    client.close()
    upstream.close()


def serve(listener, connect):
    while True:
        client, _ = listener.accept()
        threading.Thread(target=carry, args=(client, connect), daemon=True).start()


def connect_unix(path):
    end = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        end.connect(path)
    except OSError:
        end.close()
        raise
    return end


def unix_to_tcp(socket_path, port):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(socket_path)
    listener.listen()
    connect = functools.partial(socket.create_connection, ("127.0.0.1", port))
    threading.Thread(target=serve, args=(listener, connect), daemon=True).start()


def main():
    port_file, socket_path = sys.argv[1:]
    listener = socket.create_server(("127.0.0.1", 0))
    with open(port_file + ".new", "w") as out:
        out.write("%d\n" % listener.getsockname()[1])
    os.replace(port_file + ".new", port_file)
    serve(listener, functools.partial(connect_unix, socket_path))


if __name__ == "__main__":
    main()
