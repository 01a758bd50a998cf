#!/usr/bin/env python3
"""Relays 127.0.0.1:LISTEN_PORT here to HOST (default 127.0.0.1) at PORT
inside the network namespace of process NS_PID: the one way in to servers
started there.
    netns_bridge.py LISTEN_PORT NS_PID PORT [HOST]
The listening socket is made here first; after setns(2) the sockets made
for each connection belong to the other namespace."""
import ctypes
import os
import socket
import sys
import threading

CLONE_NEWNET = 0x40000000

listen_port, ns_pid, port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
host = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", listen_port))
server.listen(16)
libc = ctypes.CDLL(None, use_errno=True)
with open(f"/proc/{ns_pid}/ns/net") as ns:
    if libc.setns(ns.fileno(), CLONE_NEWNET) != 0:
        sys.exit(f"setns: {os.strerror(ctypes.get_errno())}")


def pump(source, sink):
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


while True:
    client, _ = server.accept()
    try:
        inside = socket.create_connection((host, port))
    except OSError:
        client.close()
        continue
    threading.Thread(target=pump, args=(client, inside), daemon=True).start()
    threading.Thread(target=pump, args=(inside, client), daemon=True).start()
