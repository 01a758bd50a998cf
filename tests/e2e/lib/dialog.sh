# shellcheck shell=bash
# Answering the password dialog on the test display ($MOLETRAIL_TEST_DISPLAY)
# with xdotool, as a user would. Under load a dialog may be mapped before it
# takes keystrokes, so an answer is typed again while the dialog stays up.

on_display() { DISPLAY=$MOLETRAIL_TEST_DISPLAY "$@"; }

# The dialog's window, waiting up to SECONDS (default 60: in one CI run the
# first dialog of a jump host came after more than 30 s); empty when none.
dialog_window() {
    on_display timeout "${1:-60}" xdotool search --sync --onlyvisible --name '^Moletrail$' \
        2>/dev/null | head -n1
}

dialog_gone() {  # WINDOW
    for _ in $(seq 30); do
        on_display xdotool search --onlyvisible --name '^Moletrail$' 2>/dev/null | grep -qx "$1" ||
            return 0
        sleep 0.1
    done
    return 1
}

# Types TEXT, ticks the box when the second argument is "tick", and presses
# Return.
answer_dialog() {  # TEXT [tick]
    local window
    for _ in 1 2 3; do
        window=$(dialog_window)
        [ -n "$window" ] || return 1
        on_display xdotool windowfocus --sync "$window" 2>/dev/null || true
        sleep 0.2
        on_display xdotool key --clearmodifiers ctrl+a BackSpace
        on_display xdotool type --delay 15 "$1"
        if [ "${2:-}" = tick ]; then on_display xdotool key Tab space shift+Tab; fi
        on_display xdotool key Return
        dialog_gone "$window" && return 0
    done
    return 1
}

# Presses Escape ("Cancel") in the dialog, after typing something.
cancel_dialog() {  # [SECONDS to wait for it]
    local window
    window=$(dialog_window "${1:-10}")
    [ -n "$window" ] || return 1
    on_display xdotool windowfocus --sync "$window" 2>/dev/null || true
    sleep 0.2
    on_display xdotool type --delay 15 "typed-but-cancelled"
    on_display xdotool key Escape
    dialog_gone "$window"
}
