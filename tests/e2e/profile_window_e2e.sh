#!/usr/bin/env bash
# The profile window under Xvfb, worked through the accessibility interface
# as a screen reader user would; what it changed is read back with the
# front end.
#   profile_window_e2e.sh BUILD_DIR
# shellcheck disable=SC2317  # functions run through check and wait_until
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/begin.sh
. "$(dirname "$0")/lib/begin.sh"
why="run through scripts/with-test-services (display, session bus)"
e2e_begin --needs MOLETRAIL_TEST_DISPLAY "$why" --needs DBUS_SESSION_BUS_ADDRESS "$why" \
    --build "$1" --keep-bus
unset NO_AT_BRIDGE
e2e_log "steps" "$work/steps.log"
e2e_log "window" "$work/window.log"

check "without a display, 'moletrail profiles' says so with status 1" \
    bash -c "env -u DISPLAY '$moletrail' profiles 2>'$work/nodisplay'; test \$? -eq 1 &&
             grep -q 'needs one' '$work/nodisplay'"

"$moletrail" profile add --name home --host home.example.org --user ann >/dev/null
work_id=$("$moletrail" profile add --name work --host 10.0.0.5 --port 2222 --user "ann lee" \
    --proxy socks5 --proxy-host 127.0.0.1 --proxy-port 1080)
ssh-keygen -q -t ed25519 -N '' -C window -f "$work/id_window"
"$moletrail" profile add --name keyed --host keyed.example --user ann --key "$work/id_window" \
    >/dev/null

# The accessibility bus, which the window's toolkit finds on the session bus.
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/at-spi.log" 2>&1 &
pids+=("$!")
# A window started before the launcher holds its name finds no accessibility
# bus, and nothing can work it.
a11y_bus_up() {
    /usr/bin/python3 -c '
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
owned = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "NameHasOwner", GLib.Variant("(s)", ("org.a11y.Bus",)), None,
                      Gio.DBusCallFlags.NONE, 2000, None)
sys.exit(0 if owned.unpack()[0] else 1)' 2>/dev/null
}
for _ in $(seq 100); do a11y_bus_up && break; sleep 0.1; done
export DISPLAY=$MOLETRAIL_TEST_DISPLAY
"$bin/moletrail-profiles" >"$work/window.log" 2>&1 &
pids+=("$!")

window() { /usr/bin/python3 "$here/lib/atspi_profiles.py" "$@" 2>>"$work/steps.log"; }
field() {  # PROFILE KEY: one field of the profile as the front end lists it
    "$moletrail" profile list --json | /usr/bin/python3 -c '
import json, sys
for p in json.load(sys.stdin):
    if p["name"] == sys.argv[1]:
        print(p[sys.argv[2]])' "$1" "$2"
}

check "the profile in use is shown first, and no main application runs" \
    window "expect:Name=home" "expect:Tunnel state=not running"
check "a port that is no number is named beside the port, and nothing is saved" \
    window "choose:work" "expect:Server=10.0.0.5" "set:Port=x" "press:Save profile" \
    "expect:Port problem=is not a port number"
check "... and what was typed stays in the form" window "expect:Port=x"
expect_eq "... the stored port is unchanged" "$(field work ssh_port)" 2222
check "a server name that is no host name is named beside it, and nothing is saved" \
    window "set:Port=2222" "set:Server=bad host!" "press:Save profile" \
    "expect:Server problem=is not a host name"
expect_eq "... the stored server is unchanged" "$(field work ssh_host)" 10.0.0.5
check "an edit is saved in place" \
    window "set:Port=2200" "set:Server=10.0.0.6" "press:Save profile" "expect:Outcome=Saved"
expect_eq "... with its id, the new server and the relay kept" \
    "$(field work proxy_id) $(field work ssh_host) $(field work ssh_port) $(field work proxy_command_host)" \
    "$work_id 10.0.0.6 2200 127.0.0.1"
check "a forward bound to every address is named beside the forwards, and nothing is saved" \
    window "choose:work" "set:Local forwards=0.0.0.0:80:web:80" "press:Save profile" \
    "expect:Local forwards problem=binds an address other machines reach"
check "forwards and a port of its own are saved" \
    window "set:Local forwards=5432:db:5432, 8080:web:80" "set:Own local port=17071" \
    "press:Save profile" "expect:Outcome=Saved"
expect_eq "... as the front end lists them" "$("$moletrail" profile list --json | /usr/bin/python3 -c '
import json, sys
for p in json.load(sys.stdin):
    if p["name"] == "work":
        print(p["tunnel"]["local_forwards"], p["tunnel"]["local_port"])')" "['5432:db:5432', '8080:web:80'] 17071"
check "a new profile is added, and a password stored for it" \
    window "press:New" "set:Name=lab" "set:Server=lab.example" "set:User name=ann" \
    "press:Save profile" "expect:Outcome=Saved" "set:Stored password=s3cret" "press:Store" \
    "expect:Outcome=stored"
expect_eq "... the front end lists it" "$(field lab ssh_host)" lab.example
check "... and finds its stored password" bash -c "'$moletrail' password delete lab | grep -q deleted"
check "a password profile has no server password besides its own" \
    window "choose:lab" "disabled:Server password"
check "a key profile's server password is stored from its own field" \
    window "choose:keyed" "set:Server password=s3rver" "press:Store server password" \
    "expect:Outcome=password stored for ann@keyed.example"
check "... as the server's password, which the front end finds" \
    bash -c "'$moletrail' password delete keyed --server | grep -q 'deleted the stored secret of ann@keyed.example'"
check "Use makes it the profile in use" window "choose:lab" "press:Use" "expect:Outcome=lab"
expect_eq "... as the front end sees it" "$(field lab active)" True

# The state follows the main application through its control socket.
"$moletrail" up >/dev/null
check "the running main application's state is shown, with the profile's name" \
    window "expect:Tunnel state=lab"
# Another profile's tunnel beside the one in use, on a port of its own.
tunnel_state() {  # PROFILE: its tunnel's state, as the front end sees it
    "$moletrail" status --json | /usr/bin/python3 -c '
import json, sys
print(" ".join(t["state"] for t in json.load(sys.stdin)["tunnels"]
               if t["profile"]["proxy_id"] == sys.argv[1]))' "$1"
}
check "Connect brings another profile's tunnel up, shown under the one in use" \
    window "choose:work" "press:Connect" "expect:Outcome=Connecting" \
    "expect:Tunnel state=work (ann lee@10.0.0.6:2200)"
tunnel_up() { local state; state=$(tunnel_state "$1"); [ -n "$state" ] && [ "$state" != stopped ]; }
check "... as the front end sees it" tunnel_up "$work_id"
check "Disconnect stops it" window "choose:work" "press:Disconnect" "expect:Outcome=Disconnected"
expect_eq "... as the front end sees it" "$(tunnel_state "$work_id")" stopped
"$moletrail" quit >/dev/null
check "... and its end" window "expect:Tunnel state=not running"

# The tray's "Copy proxy address" runs the window's program to keep the
# address on the clipboard until another program takes it.
clipboard() { /usr/bin/python3 "$here/lib/clipboard.py" "$@"; }
"$bin/moletrail-profiles" --copy 127.0.0.1:7070 &
copier=$!
pids+=("$copier")
copied() {
    for _ in $(seq 50); do
        [ "$(clipboard read)" = 127.0.0.1:7070 ] && return 0
        sleep 0.2
    done
    return 1
}
check "the proxy address is on the clipboard" copied
released() {
    clipboard take "something else"
    for _ in $(seq 50); do
        kill -0 "$copier" 2>/dev/null || { wait "$copier"; return; }
        sleep 0.2
    done
    return 1
}
check "... and its keeper ends once another program takes the clipboard" released

check "Remove asks, then removes the profile" \
    window "choose:lab" "press:Remove" "confirm" "absent:lab"
expect_eq "... as the front end sees it" "$("$moletrail" profile list --json |
    /usr/bin/python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')" 3

e2e_end
