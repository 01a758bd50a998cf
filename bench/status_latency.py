#!/usr/bin/env python3
"""Asks the main application for its status through its control socket,
as a front end does, every INTERVAL seconds for SECONDS seconds, and prints
"N p50 p99 max" of the answers' times in milliseconds, measured at the
client (an unanswered request counts as SECONDS).

    status_latency.py SOCKET SECONDS [INTERVAL]
"""
import socket
import sys
import time

path, seconds = sys.argv[1], float(sys.argv[2])
interval = float(sys.argv[3]) if len(sys.argv) > 3 else 0.02
times = []
end = time.monotonic() + seconds
while time.monotonic() < end:
    start = time.monotonic()
    try:
        with socket.socket(socket.AF_UNIX) as client:
            client.settimeout(seconds)
            client.connect(path)
            client.sendall(b'{"command":"status"}\n')
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = client.recv(65536)
                if not chunk:
                    break
                answer += chunk
        times.append((time.monotonic() - start) * 1000)
    except OSError:
        times.append(seconds * 1000)
    time.sleep(interval)
times.sort()
pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
print(f"{len(times)} {pick(0.5):.1f} {pick(0.99):.1f} {times[-1]:.1f}")
