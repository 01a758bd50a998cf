#!/usr/bin/env python3
"""An X display that accepts connections and never answers, as a hung
display server does. While each connection waits, it asks the main
application for its status (`moletrail status`, 0.9 s at most: less than
the second the main application gives a display) and appends "answered",
"late" or "failed" to LOG, which it makes once it listens.

    silent_display.py DISPLAY_NUMBER MOLETRAIL LOG
"""
import socket
import subprocess
import sys

number, moletrail, log = sys.argv[1:4]
listener = socket.socket(socket.AF_UNIX)
# The abstract name, as X servers on Linux offer it: nothing on disk.
listener.bind("\0/tmp/.X11-unix/X" + number)
listener.listen(16)
open(log, "w").close()  # listening from now on
held = []
while True:
    connection, _ = listener.accept()
    held.append(connection)
    try:
        subprocess.run([moletrail, "status"], timeout=0.9, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        outcome = "answered"
    except subprocess.TimeoutExpired:
        outcome = "late"
    except subprocess.CalledProcessError:
        outcome = "failed"
    with open(log, "a") as out:
        out.write(outcome + "\n")
