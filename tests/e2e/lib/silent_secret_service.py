#!/usr/bin/env python3
"""A Secret Service that takes its name on the session bus and never
answers a call, as a hung keyring daemon does. Each call it receives adds
its member's name to LOG, which it makes once it owns the name.

    silent_secret_service.py LOG
"""
import sys

from gi.repository import Gio, GLib

log = sys.argv[1]


def keep_unanswered(connection, message, incoming):
    if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL \
            and message.get_destination() != "org.freedesktop.DBus":
        with open(log, "a") as out:
            out.write(message.get_member() + "\n")
        return None  # dropped: no reply ever goes back
    return message


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.add_filter(keep_unanswered)


def owned(*_):
    open(log, "a").close()


Gio.bus_own_name_on_connection(bus, "org.freedesktop.secrets",
                               Gio.BusNameOwnerFlags.NONE, owned, None)
GLib.MainLoop().run()
