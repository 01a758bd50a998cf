#!/usr/bin/env python3
"""Holds each packet of a netfilter queue for a fixed time, then lets it go:
a link's delay where the kernel has no netem. The packets come through an
iptables NFQUEUE rule; the verdicts are given in the order the packets came.

    delay_queue.py QUEUE_NUMBER DELAY_MS

Runs until SIGTERM. Needs CAP_NET_ADMIN (root).
"""
import collections
import signal
import socket
import struct
import sys
import time

NETLINK_NETFILTER = 12
NFNL_SUBSYS_QUEUE = 3
NFQNL_MSG_PACKET, NFQNL_MSG_VERDICT, NFQNL_MSG_CONFIG = 0, 1, 2
NFQA_CFG_CMD, NFQA_CFG_PARAMS = 1, 2
NFQA_PACKET_HDR, NFQA_VERDICT_HDR = 1, 2
NFQNL_CFG_CMD_BIND = 1
NFQNL_COPY_META = 1
NF_ACCEPT = 1
NLM_F_REQUEST = 1
NLMSG_ERROR = 2


def attribute(kind, payload):
    length = 4 + len(payload)
    return struct.pack("=HH", length, kind) + payload + b"\0" * (-length % 4)


def message(kind, queue, attributes):
    body = struct.pack("=BBH", socket.AF_UNSPEC, 0, socket.htons(queue)) + attributes
    return struct.pack("=IHHII", 16 + len(body), (NFNL_SUBSYS_QUEUE << 8) | kind,
                       NLM_F_REQUEST, 0, 0) + body


def packet_ids(data):
    """The ids of the queued packets in a datagram of netlink messages."""
    offset = 0
    while offset + 16 <= len(data):
        length, kind = struct.unpack_from("=IH", data, offset)
        if length < 16:
            break
        if kind == (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET:
            at = offset + 20  # the netlink and nfgen headers
            while at + 4 <= offset + length:
                attr_length, attr_kind = struct.unpack_from("=HH", data, at)
                if attr_length < 4:
                    break
                if attr_kind & 0x7FFF == NFQA_PACKET_HDR:
                    yield struct.unpack_from("!I", data, at + 4)[0]
                at += (attr_length + 3) & ~3
        elif kind == NLMSG_ERROR:
            # A verdict may come too late for its packet (dropped with the
            # socket that sent it): only a refused configuration ends this.
            error = struct.unpack_from("=i", data, offset + 16)[0]
            refused = struct.unpack_from("=H", data, offset + 24)[0] & 0xFF
            if error and refused == NFQNL_MSG_CONFIG:
                sys.exit(f"delay_queue: the kernel refused the queue's configuration: {-error}")
        offset += (length + 3) & ~3


def main():
    queue, delay = int(sys.argv[1]), int(sys.argv[2]) / 1000
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    link = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
    link.bind((0, 0))
    link.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    link.send(message(NFQNL_MSG_CONFIG, queue,
                      attribute(NFQA_CFG_CMD, struct.pack("!BBH", NFQNL_CFG_CMD_BIND, 0,
                                                          socket.AF_INET))))
    link.send(message(NFQNL_MSG_CONFIG, queue,
                      attribute(NFQA_CFG_PARAMS, struct.pack("!IB", 0, NFQNL_COPY_META))))
    held = collections.deque()  # (due, id), in the order they came
    while True:
        now = time.monotonic()
        while held and held[0][0] <= now:
            _, packet = held.popleft()
            link.send(message(NFQNL_MSG_VERDICT, queue,
                              attribute(NFQA_VERDICT_HDR, struct.pack("!II", NF_ACCEPT, packet))))
        link.settimeout(max(0.0, held[0][0] - now) if held else None)
        try:
            data = link.recv(1 << 16)
        except socket.timeout:
            continue
        arrived = time.monotonic()
        for packet in packet_ids(data):
            held.append((arrived + delay, packet))


if __name__ == "__main__":
    main()
