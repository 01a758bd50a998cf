"""A panel's side of the tray protocol, for the tray's end-to-end test.

  tray_host.py watcher LOG
      Owns org.kde.StatusNotifierWatcher on the session bus and, as a panel
      does, reads an item's Status, IconName and ToolTip when it registers
      and whenever it signals a change, and its menu's layout on
      LayoutUpdated. Each event is a line in LOG: "registered SERVICE",
      "Status VALUE", "IconName VALUE", "ToolTip TITLE|TEXT", "layout N".
      Runs until SIGTERM.
  tray_host.py show SERVICE
      Prints the item's Status, IconName and ToolTip, then one line per menu
      entry: "[x] LABEL" for the chosen choice, "( ) LABEL" for another,
      "-" for a separator, "LABEL" for an action, "LABEL (disabled)".
  tray_host.py click SERVICE LABEL [TIMES]
      Clicks the menu entry labelled LABEL (as the menu shows it, without
      the marks `show` adds) through com.canonical.dbusmenu.Event; a
      disabled one, as a panel would not, fails.
  tray_host.py opening SERVICE TIMES
      Asks AboutToShow of the menu's root TIMES times at once; prints how
      many answers said the menu changed.
"""
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
WATCHER_XML = """<node><interface name='org.kde.StatusNotifierWatcher'>
 <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
 <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>
 <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
 <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
 <property name='ProtocolVersion' type='i' access='read'/>
 <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
</interface></node>"""


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def get(connection, service, path, interface, name):
    reply = connection.call_sync(service, path, "org.freedesktop.DBus.Properties", "Get",
                                 GLib.Variant("(ss)", (interface, name)), None,
                                 Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def tooltip_text(tip):
    """TITLE|TEXT, the text's lines joined by " / "."""
    _icon, _pixmaps, title, text = tip
    return f"{title}|{' / '.join(text.splitlines())}"


def menu_entries(connection, service):
    path = get(connection, service, "/StatusNotifierItem", ITEM, "Menu")
    reply = connection.call_sync(service, path, MENU, "GetLayout",
                                 GLib.Variant("(iias)", (0, -1, [])), None,
                                 Gio.DBusCallFlags.NONE, 5000, None)
    _revision, (_id, _props, children) = reply.unpack()
    return path, [(child[0], child[1]) for child in children]


def watcher(log_path):
    log = open(log_path, "a", buffering=1)
    connection = bus()
    items = []

    def read(service, *names):
        for name in names:
            def done(conn, result, name=name):
                try:
                    value = conn.call_finish(result).unpack()[0]
                except GLib.Error as error:
                    log.write(f"error {name} {error.message}\n")
                    return
                log.write(f"{name} {tooltip_text(value) if name == 'ToolTip' else value}\n")
            connection.call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                            "Get", GLib.Variant("(ss)", (ITEM, name)), None,
                            Gio.DBusCallFlags.NONE, 5000, None, done)

    def on_signal(_conn, sender, path, interface, name, parameters):
        if interface == ITEM:
            wanted = {"NewStatus": "Status", "NewIcon": "IconName", "NewToolTip": "ToolTip"}
            if name in wanted:
                read(sender, wanted[name])
        elif name == "LayoutUpdated":
            log.write(f"layout {parameters.unpack()[0]}\n")

    connection.signal_subscribe(None, ITEM, None, "/StatusNotifierItem", None,
                                Gio.DBusSignalFlags.NONE, on_signal)
    connection.signal_subscribe(None, MENU, "LayoutUpdated", None, None,
                                Gio.DBusSignalFlags.NONE, on_signal)

    def on_call(conn, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            service = parameters.unpack()[0]
            items.append(service)
            log.write(f"registered {service}\n")
            invocation.return_value(None)
            conn.emit_signal(None, path, interface, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (service,)))
            read(service, "Status", "IconName", "ToolTip")
        else:
            invocation.return_value(None)

    def on_property(conn, sender, path, interface, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]

    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    connection.register_object("/StatusNotifierWatcher", info, on_call, on_property, None)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(connection, "org.kde.StatusNotifierWatcher",
                                   Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: log.write("watching\n"), lambda *_: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


def show(service):
    connection = bus()
    print("Status", get(connection, service, "/StatusNotifierItem", ITEM, "Status"))
    print("IconName", get(connection, service, "/StatusNotifierItem", ITEM, "IconName"))
    print("ToolTip", tooltip_text(get(connection, service, "/StatusNotifierItem", ITEM, "ToolTip")))
    for _id, props in menu_entries(connection, service)[1]:
        if props.get("type") == "separator":
            print("-")
            continue
        label = props.get("label", "").replace("__", "_")
        if props.get("toggle-type") == "radio":
            label = ("[x] " if props.get("toggle-state") == 1 else "( ) ") + label
        print(label + ("" if props.get("enabled", True) else " (disabled)"))


def call_all(connection, service, path, method, parameters, times):
    """TIMES calls of the menu's METHOD, sent all at once; returns once each
    is answered, with the replies (a call that failed has none)."""
    loop = GLib.MainLoop()
    left = [times]
    replies = []

    def answered(conn, result):
        try:
            replies.append(conn.call_finish(result))
        except GLib.Error:
            pass
        left[0] -= 1
        if left[0] == 0:
            loop.quit()
    for _ in range(times):
        connection.call(service, path, MENU, method, parameters,
                        None, Gio.DBusCallFlags.NONE, 120000, None, answered)
    loop.run()
    return replies


def click(service, label, times=1):
    connection = bus()
    path, entries = menu_entries(connection, service)
    for entry_id, props in entries:
        if props.get("label", "").replace("__", "_") == label:
            # A panel offers no click on a disabled entry.
            if not props.get("enabled", True):
                print(f"the menu entry '{label}' is disabled", file=sys.stderr)
                return 1
            # Sent all at once, as a pile of clicks reaches the item.
            call_all(connection, service, path, "Event",
                     GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("s", ""), 0)),
                     times)
            return 0
    print(f"no menu entry '{label}'", file=sys.stderr)
    return 1


def opening(service, times):
    """TIMES AboutToShow calls for the menu's root, sent all at once as a
    panel stuck in a loop sends them; the number of them that said the
    menu changed is printed."""
    connection = bus()
    path, _ = menu_entries(connection, service)
    replies = call_all(connection, service, path, "AboutToShow", GLib.Variant("(i)", (0,)), times)
    print(sum(reply.unpack()[0] for reply in replies))


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "watcher":
        watcher(sys.argv[2])
    elif command == "show":
        show(sys.argv[2])
    elif command == "opening":
        opening(sys.argv[2], int(sys.argv[3]))
    elif command == "click":
        sys.exit(click(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 1))
    else:
        sys.exit(__doc__)
