#!/usr/bin/env python3
"""Works the profile window through the accessibility interface (AT-SPI), as
a screen reader user would. Each argument is one step, done in order:

    choose:TITLE        choose the profile whose row starts with TITLE
    set:FIELD=TEXT      type TEXT into the field named FIELD ("Port")
    press:BUTTON        press the button (its words, without the underscore)
    confirm             press OK in the question the window asks
    expect:NAME=TEXT    wait up to 15 s until the widget named NAME (a field,
                        "Port problem", "Outcome", "Tunnel state") shows TEXT
    absent:TITLE        wait up to 15 s until no row starts with TITLE
    disabled:NAME       wait up to 15 s until the widget named NAME takes no input

Exits 0 when every step was done, 1 with the failed step on standard error.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_common import Atspi, descendants, wait_for, window_named, windows  # noqa: E402
from atspi_common import press as press_as  # noqa: E402

WINDOW = "Moletrail profiles"


def main_window():
    return window_named(WINDOW)


def named(name):
    """The widget named NAME; a field before the label that names it."""
    matches = [n for n in descendants(main_window()) if n.get_name() == name]
    matches.sort(key=lambda n: n.get_role() == Atspi.Role.LABEL)
    return matches[0] if matches else None


def text_of(node):
    try:
        return Atspi.Text.get_text(node, 0, -1)
    except Exception:  # no text interface: its name is what it shows
        return node.get_name()


def rows():
    profiles = named("Profiles")
    return [] if profiles is None else [
        profiles.get_child_at_index(i) for i in range(profiles.get_child_count())]


def row_titled(title):
    for row in rows():
        label = row.get_child_at_index(0) if row.get_child_count() else row
        if text_of(label).startswith(title):
            return row
    return None


def press(node):
    press_as(node, "atspi_profiles")


def step(word):
    kind, _, rest = word.partition(":")
    if kind == "choose":
        row = wait_for(lambda: row_titled(rest))
        if row is None:
            raise SystemExit(f"no profile row {rest}")
        profiles = named("Profiles")
        index = rows().index(row)
        if not profiles.get_selection_iface().select_child(index):
            raise SystemExit(f"cannot choose {rest}")
    elif kind == "set":
        name, _, text = rest.partition("=")
        field = wait_for(lambda: named(name))
        if field is None:
            raise SystemExit(f"no field {name}")
        Atspi.EditableText.set_text_contents(field, text)
    elif kind == "press":
        button = wait_for(lambda: next(
            (n for n in descendants(main_window())
             if n.get_role() == Atspi.Role.PUSH_BUTTON and n.get_name() == rest), None))
        if button is None:
            raise SystemExit(f"no button {rest}")
        press(button)
    elif word == "confirm":
        def ok_button():
            for window in windows():
                if window.get_name() == WINDOW:
                    continue
                for node in descendants(window):
                    if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == "OK":
                        return node
            return None
        button = wait_for(ok_button)
        if button is None:
            raise SystemExit("no question with OK appeared")
        press(button)
    elif kind == "expect":
        name, _, text = rest.partition("=")
        if wait_for(lambda: named(name) is not None and text in text_of(named(name))) is None:
            shown = named(name)
            raise SystemExit(f"{name} shows {text_of(shown) if shown else 'nothing'!r}, "
                             f"not {text!r}")
    elif kind == "disabled":
        if wait_for(lambda: named(rest) is not None and not named(rest).get_state_set()
                    .contains(Atspi.StateType.SENSITIVE)) is None:
            raise SystemExit(f"{rest} still takes input")
    elif kind == "absent":
        if wait_for(lambda: row_titled(rest) is None) is None:
            raise SystemExit(f"the row {rest} is still there")
    else:
        raise SystemExit(__doc__)


def main():
    if wait_for(main_window, 30) is None:
        raise SystemExit("no window named Moletrail profiles appeared")
    for word in sys.argv[1:]:
        try:
            step(word)
        except SystemExit as failure:
            raise SystemExit(f"atspi_profiles: step {word}: {failure}")


if __name__ == "__main__":
    main()
