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


def relay(client):
    # A way in that is cut (a black hole in the namespace) makes this
    # connection fail, not the ones after it.
    try:
        inside = socket.create_connection((host, port), timeout=5)
        inside.settimeout(None)
    except OSError:
        client.close()
        return
    threading.Thread(target=pump, args=(client, inside), daemon=True).start()
    pump(inside, client)


while True:
    client, _ = server.accept()
    threading.Thread(target=relay, args=(client,), daemon=True).start()
