"""What the AT-SPI drivers of the end-to-end tests share: walking the
accessible tree, finding a window by its name, waiting, pressing."""
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402,F401  (the drivers use it too)


def descendants(node, depth=0, limit=16):
    if node is None or depth > limit:
        return
    yield node
    for i in range(node.get_child_count()):
        yield from descendants(node.get_child_at_index(i), depth + 1, limit)


def windows():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(i)
        for j in range(application.get_child_count() if application else 0):
            window = application.get_child_at_index(j)
            if window is not None:
                yield window


def window_named(name):
    return next((w for w in windows() if w.get_name() == name), None)


def wait_for(condition, seconds=15):
    """CONDITION's first true answer within SECONDS, else None. A walk that
    meets an object the application destroyed meanwhile (a list filled
    again) is looked at again."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            found = condition()
        except GLib.GError:
            found = None
        if found:
            return found
        time.sleep(0.2)
    return None


def press(node, who):
    if not Atspi.Action.do_action(node, 0):
        raise SystemExit(f"{who}: cannot press {node.get_name()}")
