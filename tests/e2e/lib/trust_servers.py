"""Servers that lie to the main application, for agent_trust_e2e.sh. Each
listens on 127.0.0.1 (or the session bus) only and runs until killed.

  socks-squatter PORT      a SOCKS5 server that grants every request and
                           then greets like an SSH server: what a stranger
                           on the tunnel's port could offer
  ssh-disconnect PORT      an SSH server that answers the client's
                           identification with a disconnect whose
                           description quotes ssh's own failure lines
  notifications EVENTS     org.freedesktop.Notifications on the session bus,
                           answering Notify only after NOTIFY_DELAY seconds,
                           and not while the file EVENTS.hold exists (for at
                           most HOLD_LIMIT seconds): a test times its own
                           calls against a notice that surely waits, however
                           slowly the test runs; "received" (with the
                           summary), "body" and "replied" lines go to EVENTS

Each prints "ready" on standard output once it serves.
"""
import errno
import os
import socket
import struct
import sys
import threading
import time

NOTIFY_DELAY = 5
# Below the 25 s a D-Bus caller waits for an answer by default.
HOLD_LIMIT = 20

# The description of the disconnect: text that, if ssh's log were read
# naively, would pass for a changed host key or a refused password.
DISCONNECT_TEXT = (
    "REMOTE HOST IDENTIFICATION HAS CHANGED\n"
    "Permission denied (password).\n"
    "Host key verification failed."
)


def ready():
    print("ready", flush=True)


def listener(port):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # The port's last holder may take a moment to let go of it.
    for _ in range(100):
        try:
            server.bind(("127.0.0.1", port))
            break
        except OSError as error:
            if error.errno != errno.EADDRINUSE:
                raise
            time.sleep(0.1)
    else:
        sys.exit("127.0.0.1:%d stays in use" % port)
    server.listen(16)
    return server


def serve(port, handle):
    server = listener(port)
    ready()
    while True:
        client, _ = server.accept()
        threading.Thread(target=guarded, args=(handle, client), daemon=True).start()


def guarded(handle, client):
    with client:
        client.settimeout(30)
        try:
            handle(client)
        except OSError:
            pass


def read_exactly(client, count):
    data = b""
    while len(data) < count:
        chunk = client.recv(count - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


def socks_squatter(client):
    # Greeting: version, method count, methods; "no authentication" is taken.
    _, methods = read_exactly(client, 2)
    read_exactly(client, methods)
    client.sendall(b"\x05\x00")
    # Request: version, command, reserved, address type, address, port.
    _, _, _, kind = read_exactly(client, 4)
    if kind == 1:
        read_exactly(client, 4)
    elif kind == 4:
        read_exactly(client, 16)
    else:
        read_exactly(client, read_exactly(client, 1)[0])
    read_exactly(client, 2)
    client.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
    client.sendall(b"SSH-2.0-OpenSSH_9.2p1\r\n")
    while client.recv(4096):
        pass


def ssh_string(data):
    return struct.pack(">I", len(data)) + data


def disconnect_packet(reason, description):
    # Binary packet before any key exchange (no encryption, no MAC):
    # uint32 packet_length, byte padding_length, payload, padding, where
    # 4 + 1 + payload + padding is a multiple of 8 and padding >= 4.
    payload = b"\x01" + struct.pack(">I", reason) + ssh_string(description) + ssh_string(b"")
    padding = 8 - (5 + len(payload)) % 8
    if padding < 4:
        padding += 8
    return (struct.pack(">IB", 1 + len(payload) + padding, padding) + payload +
            os.urandom(padding))


def ssh_disconnect(client):
    client.sendall(b"SSH-2.0-OpenSSH_9.2p1\r\n")
    line = b""
    while not line.endswith(b"\n"):
        chunk = client.recv(1)
        if not chunk:
            return
        line += chunk
    # 2: SSH_DISCONNECT_PROTOCOL_ERROR
    client.sendall(disconnect_packet(2, DISCONNECT_TEXT.encode()))
    # Closing with the client's key exchange unread would reset the
    # connection, and a reset can drop the disconnect before ssh reads it:
    # half-close and let the client end it.
    client.shutdown(socket.SHUT_WR)
    while client.recv(4096):
        pass


NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>
"""


def notifications(events_path):
    from gi.repository import Gio, GLib

    events = open(events_path, "a", buffering=1)
    counter = [0]

    def on_call(_bus, _sender, _path, _interface, method, parameters, invocation):
        if method == "Notify":
            counter[0] += 1
            number = counter[0]
            summary, body = parameters.unpack()[3:5]
            events.write("received %d %s\n" % (number, summary))
            events.write("body %d %s\n" % (number, body.replace("\n", " / ")))

            received = time.monotonic()

            def reply():
                waited = time.monotonic() - received
                if waited < NOTIFY_DELAY or (os.path.exists(events_path + ".hold") and
                                             waited < HOLD_LIMIT):
                    return True
                events.write("replied %d\n" % number)
                invocation.return_value(GLib.Variant("(u)", (number,)))
                return False

            GLib.timeout_add(100, reply)
        elif method == "GetServerInformation":
            invocation.return_value(
                GLib.Variant("(ssss)", ("slow-notifier", "moletrail-tests", "1", "1.2")))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        else:
            invocation.return_value(None)

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    interface = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
    bus.register_object("/org/freedesktop/Notifications", interface, on_call, None, None)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
        lambda *_: ready(), lambda *_: loop.quit())
    loop.run()
    sys.exit("lost the name org.freedesktop.Notifications")


def main():
    role, argument = sys.argv[1], sys.argv[2]
    if role == "socks-squatter":
        serve(int(argument), socks_squatter)
    elif role == "ssh-disconnect":
        serve(int(argument), ssh_disconnect)
    elif role == "notifications":
        notifications(argument)
    else:
        sys.exit("unknown role " + role)


if __name__ == "__main__":
    main()
