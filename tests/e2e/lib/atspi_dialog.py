#!/usr/bin/env python3
"""Answers Moletrail's password dialog through the accessibility interface
(AT-SPI), as a screen reader would: no keyboard, no pointer, so it works the
same on Wayland and on X11.

    atspi_dialog.py answer TEXT [tick]   type TEXT, tick the box if asked, OK
    atspi_dialog.py cancel               type something, then Cancel

Waits up to 30 s for the dialog and 5 s for it to close; exits 0 when it
closed after the answer, 1 otherwise (with the reason on standard error).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_common import Atspi, descendants, wait_for, window_named  # noqa: E402
from atspi_common import press as press_as  # noqa: E402


def find_dialog():
    return window_named("Moletrail")


def only(dialog, role, name=None):
    for node in descendants(dialog):
        if node.get_role() == role and (name is None or node.get_name() == name):
            return node
    raise SystemExit(f"atspi_dialog: the dialog has no {role.value_nick} {name or ''}")


def press(node):
    press_as(node, "atspi_dialog")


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
