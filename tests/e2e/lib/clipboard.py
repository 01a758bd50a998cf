#!/usr/bin/env python3
"""The desktop's clipboard, as another program sees it.

    clipboard.py read          print its text (nothing when it holds none)
    clipboard.py take TEXT     put TEXT there, which takes it from its owner
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
    if sys.argv[1:2] == ["read"]:
        print(clipboard.wait_for_text() or "")
    elif len(sys.argv) == 3 and sys.argv[1] == "take":
        clipboard.set_text(sys.argv[2], -1)
        # The old owner is told when the ownership moves; a moment of the
        # main loop lets that happen before this program ends.
        GLib.timeout_add(500, Gtk.main_quit)
        Gtk.main()
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
