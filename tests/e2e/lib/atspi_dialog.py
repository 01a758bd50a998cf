#!/usr/bin/env python3
"""Answers Moletrail's password dialog through the accessibility interface
(AT-SPI), as a screen reader would: no keyboard, no pointer, so it works the
same on Wayland and on X11.

    atspi_dialog.py answer TEXT [tick]   type TEXT, tick the box if asked, OK
    atspi_dialog.py cancel               type something, then Cancel

Waits up to 30 s for the dialog and 5 s for it to close; exits 0 when it
closed after the answer, 1 otherwise (with the reason on standard error).
"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def descendants(node, depth=0):
    if node is None or depth > 12:
        return
    yield node
    for i in range(node.get_child_count()):
        yield from descendants(node.get_child_at_index(i), depth + 1)


def find_dialog():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(i)
        if application is None:
            continue
        for j in range(application.get_child_count()):
            window = application.get_child_at_index(j)
            if window is not None and window.get_name() == "Moletrail":
                return window
    return None


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(0.2)
    return None


def only(dialog, role, name=None):
    for node in descendants(dialog):
        if node.get_role() == role and (name is None or node.get_name() == name):
            return node
    raise SystemExit(f"atspi_dialog: the dialog has no {role.value_nick} {name or ''}")


def press(node):
    if not Atspi.Action.do_action(node, 0):
        raise SystemExit(f"atspi_dialog: cannot press {node.get_name()}")


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("answer", "cancel"):
        raise SystemExit(__doc__)
    dialog = wait_for(find_dialog, 30)
    if dialog is None:
        raise SystemExit("atspi_dialog: no dialog named Moletrail appeared")
    field = only(dialog, Atspi.Role.PASSWORD_TEXT)
    if sys.argv[1] == "answer":
        Atspi.EditableText.set_text_contents(field, sys.argv[2])
        if len(sys.argv) > 3 and sys.argv[3] == "tick":
            press(only(dialog, Atspi.Role.CHECK_BOX))
        press(only(dialog, Atspi.Role.PUSH_BUTTON, "OK"))
    else:
        Atspi.EditableText.set_text_contents(field, "typed-but-cancelled")
        press(only(dialog, Atspi.Role.PUSH_BUTTON, "Cancel"))
    if wait_for(lambda: find_dialog() is None, 5) is None:
        raise SystemExit("atspi_dialog: the dialog stayed open")


if __name__ == "__main__":
    main()
