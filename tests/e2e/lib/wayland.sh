# shellcheck shell=bash disable=SC2154  # $here: the script's
# The password dialog on Wayland: a headless weston (no input device, no
# screen) and the accessibility bus, with the dialog answered through AT-SPI
# (lib/atspi_dialog.py) instead of keystrokes. Needs a session bus.
#   start_wayland DIR   sets WAYLAND_SOCKET, WAYLAND_RUNTIME
#   stop_wayland
#   answer_dialog TEXT [tick], cancel_dialog: as lib/dialog.sh offers for X11

start_wayland() {
    WAYLAND_RUNTIME=$1/wayland-runtime
    WAYLAND_SOCKET=moletrail-test
    mkdir -p "$WAYLAND_RUNTIME"
    chmod 700 "$WAYLAND_RUNTIME"
    XDG_RUNTIME_DIR=$WAYLAND_RUNTIME weston --backend=headless-backend.so --use-pixman \
        --socket="$WAYLAND_SOCKET" --idle-time=0 >"$1/weston.log" 2>&1 &
    WESTON_PID=$!
    /usr/libexec/at-spi-bus-launcher --launch-immediately >"$1/at-spi.log" 2>&1 &
    ATSPI_PID=$!
    local _
    for _ in $(seq 300); do
        if [ -S "$WAYLAND_RUNTIME/$WAYLAND_SOCKET" ] &&
            dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null |
            grep -q 'boolean true'; then
            return 0
        fi
        sleep 0.1
    done
    echo "weston or the accessibility bus did not start; their logs:" >&2
    cat "$1/weston.log" "$1/at-spi.log" >&2
    return 1
}

stop_wayland() {
    [ -n "${WESTON_PID:-}" ] && kill "$WESTON_PID" 2>/dev/null
    [ -n "${ATSPI_PID:-}" ] && kill "$ATSPI_PID" 2>/dev/null
    WESTON_PID='' ATSPI_PID=''
}

# What a program needs to show its window on this compositor, and to be seen
# by the accessibility bus, as arguments of env.
wayland_env() {
    echo -u DISPLAY -u NO_AT_BRIDGE WAYLAND_DISPLAY="$WAYLAND_SOCKET" XDG_RUNTIME_DIR="$WAYLAND_RUNTIME"
}

answer_dialog() {  # TEXT [tick]
    /usr/bin/python3 "$here/lib/atspi_dialog.py" answer "$1" ${2:+"$2"}
}

cancel_dialog() {
    /usr/bin/python3 "$here/lib/atspi_dialog.py" cancel
}
