#!/usr/bin/env bash
# The agent's tray item through its D-Bus interface, as a panel meets it: a
# private session bus with a StatusNotifierWatcher test double
# (lib/tray_host.py) that reads the item's properties whenever it signals a
# change. The item registers; its status, icon and tooltip follow a drop and
# a reconnect; the menu's Disconnect (also while failed or waiting), Connect,
# Reconnect, profile choice and Quit act on the agent. Then, without a
# watcher: the agent runs, says so once, and registers when a watcher
# appears later.
#   tray_e2e.sh BUILD_DIR
set -euo pipefail
build=$1
bin=$build/bin
moletrail=$bin/moletrail agent=$bin/moletrail-agent

if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root to make the sshd test user"; exit 77; fi

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/lib/test-sshd.sh"
. "$here/../../scripts/lib/ports.sh"
. "$here/../../scripts/lib/test-env.sh"
. "$here/lib/check.sh"
. "$here/lib/private_bus.sh"
. "$here/lib/agent_status.sh"
work=$(mktemp -d)
chmod 755 "$work"
pids=()
agent_pid=
watcher_pid=
cleanup() {
    [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
    [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    stop_test_sshd
    rm -rf "$work"
}
trap cleanup EXIT

use_private_home "$work"
start_test_sshd "$work"

# A session bus of this test's own, with nothing on it.
start_private_bus "$work"

host() { /usr/bin/python3 "$here/lib/tray_host.py" "$@"; }
start_watcher() {
    touch "$work/host.log"
    /usr/bin/python3 "$here/lib/tray_host.py" watcher "$work/host.log" >>"$work/host.err" 2>&1 &
    watcher_pid=$!
    wait_until 10 grep -q '^watching$' "$work/host.log"
}
stop_watcher() {
    kill "$watcher_pid"
    wait "$watcher_pid" 2>/dev/null || true
    watcher_pid=
}
host_end() { echo $(($(wc -l <"$work/host.log") + 1)); }
host_saw() {  # FROM LINE: the watcher logged LINE (exactly) since line FROM
    tail -n "+$1" "$work/host.log" | grep -qxF "$2"
}
# What the watcher read since line FROM matches the extended pattern (one
# line per property read, in order, joined by spaces).
host_reads_match() {  # FROM PATTERN
    tail -n "+$1" "$work/host.log" | grep -E '^(IconName|Status) ' | tr '\n' ' ' |
        grep -qE "$2"
}
tooltip_read() {  # FROM PATTERN: a ToolTip the panel read since line FROM matches
    tail -n "+$1" "$work/host.log" | grep -qE "^ToolTip $2"
}
item=
shows() {  # LINE: `show` prints LINE
    local shown
    shown=$(host show "$item") && grep -qxF "$1" <<<"$shown"
}
click() { host click "$item" "$1"; }

socks_port=$(free_port)
"$moletrail" settings --local-port "$socks_port" --notifications off >/dev/null
main_id=$("$moletrail" profile add --name office --host 127.0.0.1 --port "$SSHD_PORT" --user "$TEST_USER")
"$moletrail" profile use office >/dev/null
printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set office >/dev/null
# A second profile whose login the server refuses (a user it does not let
# in): choosing it ends in a failure that needs the person.
spare_id=$("$moletrail" profile add --name spare_one --host 127.0.0.1 --port "$SSHD_PORT" --user "nobody-$RANDOM")
printf 'wrong-%s\n' "$RANDOM" | "$moletrail" password set spare_one >/dev/null

start_watcher
"$agent" 2>"$work/agent.log" &
agent_pid=$!
item="org.kde.StatusNotifierItem-$agent_pid-1"
check "the item registers with the watcher" wait_until 10 host_saw 1 "registered $item"
check "the agent connects" wait_state connected 20
check "the icon says connected" wait_until 5 shows "IconName moletrail-connected"
check "the status is Active" shows "Status Active"
check "the tooltip names the profile, the SOCKS address" wait_until 5 shows \
    "ToolTip Moletrail: connected|Profile: office ($TEST_USER@127.0.0.1:$SSHD_PORT) / SOCKS proxy: 127.0.0.1:$socks_port"
host show "$item" >"$work/menu"
check "the menu says the state in words" grep -qx "connected (disabled)" "$work/menu"
check "the menu names the profile as status does" \
    grep -qxF "profile: office ($TEST_USER@127.0.0.1:$SSHD_PORT) (disabled)" "$work/menu"
check "Connect is disabled while connected" grep -qx "Connect (disabled)" "$work/menu"
check "Disconnect and Reconnect are enabled" bash -c "grep -qx Disconnect '$work/menu' && grep -qx Reconnect '$work/menu'"
check "the profile in use is marked" grep -qx '\[x\] office' "$work/menu"
check "the other is listed by its name (its underscore kept)" grep -qxF '( ) spare_one' "$work/menu"
check "the profile window has its entry" grep -qx 'Profiles…' "$work/menu"
check "no error in the agent's log" bash -c "! grep -qiE 'warning|error|critical' '$work/agent.log'"

# A drop: the panel is told, and reads an icon other than connected, then
# connected again.
from=$(host_end)
log_from=$(log_end)
kill $(for monitor in $(pgrep -P "$SSHD_PID"); do echo "$monitor"; pgrep -P "$monitor" || true; done)
check "the drop is seen" wait_log "$log_from" "State: waiting \\(closed-by-server\\)" 1 10
check "the agent connects again" wait_state connected 20
check "the panel read the drop's icon, then connected" wait_until 5 host_reads_match "$from" \
    "IconName moletrail-(waiting|connecting) .*IconName moletrail-connected $"
drop_tooltips() {
    tooltip_read "$from" 'Moletrail: (waiting|connecting)\|' &&
        tooltip_read "$from" 'Moletrail: connected\|Profile: office'
}
check "and a tooltip of the drop, then of the connection" drop_tooltips

# Reconnect from the menu: a fresh connection, told to the panel.
from=$(host_end)
log_from=$(log_end)
check "Reconnect is clicked" click Reconnect
check "the agent takes it as the control request" wait_log "$log_from" "Asked from the tray menu: reconnect" 1 5
check "it goes through connecting to connected" wait_log "$log_from" "State: connecting" 1 10
check "and is connected again" wait_state connected 20
check "the panel read connecting, then connected" wait_until 5 host_reads_match "$from" \
    "IconName moletrail-connecting .*IconName moletrail-connected $"

# A pile of clicks: the agent answers all of them and reconnects twice at
# most, and a status request is answered meanwhile.
log_from=$(log_end)
host click "$item" Reconnect 2000 &
clicks=$!
check "a status request is answered during 2000 clicks on Reconnect" \
    bash -c "sleep 0.3; timeout 2 '$moletrail' status >/dev/null"
check "every click is answered" wait "$clicks"
reconnects() { tail -n "+$log_from" "$work/agent.log" | grep -c "State: connecting" || true; }
check "two reconnects at most for them" bash -c "[ $(reconnects) -le 2 ] || { echo '  $(reconnects) reconnects'; false; }"
check "and connected after them" wait_state connected 20

# A profile added meanwhile shows at the next opening of the menu; a panel
# that asks 20000 times at once is answered, and status meanwhile.
sleep 0.6
"$moletrail" profile add --name later_one --host 127.0.0.1 --port "$SSHD_PORT" --user nobody >/dev/null
host opening "$item" 20000 >"$work/openings" &
openings=$!
check "a status request is answered during 20000 openings of the menu" \
    bash -c "sleep 0.3; timeout 2 '$moletrail' status >/dev/null"
check "every opening is answered" wait "$openings"
check "one of them said the menu changed" grep -qx 1 "$work/openings"
host show "$item" >"$work/menu"
check "the profile added meanwhile is in the menu" grep -qxF '( ) later_one' "$work/menu"

# Disconnect, then Connect.
from=$(host_end)
check "Disconnect is clicked" click Disconnect
check "the agent stops" wait_state stopped 10
check "the panel read the stopped icon" wait_until 5 host_saw "$from" "IconName moletrail-stopped"
host show "$item" >"$work/menu"
check "stopped: Connect enabled, Disconnect not" \
    bash -c "grep -qx Connect '$work/menu' && grep -qx 'Disconnect (disabled)' '$work/menu'"
check "the tooltip gives no SOCKS address while stopped" bash -c "! grep -q SOCKS '$work/menu'"
check "Connect is clicked" click Connect
check "the agent connects" wait_state connected 20

# Another profile from the menu: stored as in use (as 'profile use' does),
# and the agent switches to it; its refused password fails, which the panel
# shows as needing attention.
from=$(host_end)
check "the other profile is clicked" click spare_one
in_use() {  # ID: the store has the profile ID in use, and the agent took it
    "$moletrail" profile list | grep -q "^\* .*$1" && "$moletrail" status --json | grep -q "$1"
}
check "it is the profile in use in the store, and the agent's" wait_until 5 in_use "$spare_id"
check "the login fails" wait_fields "failed authentication" 20 state reason
check "the panel read the failed icon and NeedsAttention" wait_until 5 host_reads_match "$from" \
    "IconName moletrail-failed|Status NeedsAttention"
check "the failed icon is shown" wait_until 5 shows "IconName moletrail-failed"
check "the status needs attention" shows "Status NeedsAttention"
check "the menu marks the new profile in use" wait_until 5 shows "[x] spare_one"

# Disconnect in failed, and in waiting for a server that is gone, stops the
# tunnel: no attempt follows, even once the server is back.
from=$(host_end)
check "Disconnect while failed" click Disconnect
check "stops it" wait_state stopped 10
check "the panel read the stopped icon" wait_until 5 host_saw "$from" "IconName moletrail-stopped"
check "back to the first profile" click office
check "its profile is in use" wait_until 5 in_use "$main_id"
check "Connect is clicked" click Connect
check "connected again" wait_state connected 20
kill $(for monitor in $(pgrep -P "$SSHD_PID"); do echo "$monitor"; pgrep -P "$monitor" || true; done) \
    "$SSHD_PID"
wait "$SSHD_PID" 2>/dev/null || true
check "the server gone: waiting" wait_state waiting 20
check "Disconnect while waiting" click Disconnect
check "stops it" wait_state stopped 10
log_from=$(log_end)
/usr/sbin/sshd -D -e -f "$work/sshd/config" 2>>"$work/sshd/log" &
SSHD_PID=$!
wait_port "$SSHD_PORT"
sleep 8
check "no attempt followed, though the server is back" no_log_line "$log_from" "State: connecting"
check "Connect is clicked" click Connect
check "connected again" wait_state connected 20

check "Quit is clicked" click Quit
quit_status=0
wait "$agent_pid" || quit_status=$?
agent_pid=
check "the agent ends with status 0" test "$quit_status" = 0

# No watcher on the bus: the agent runs, says so once, and nothing fails.
stop_watcher
: >"$work/host.log"
"$agent" 2>"$work/agent.log" &
agent_pid=$!
item="org.kde.StatusNotifierItem-$agent_pid-1"
check "without a watcher the agent connects" wait_state connected 20
check "and says once that there is no watcher" \
    test "$(grep -c 'No StatusNotifierWatcher on the session bus' "$work/agent.log")" = 1
check "with no warning or error" bash -c "! grep -qiE 'warning|error|critical' '$work/agent.log'"
check "through a reconnect" bash -c "'$moletrail' reconnect >/dev/null"
check "it connects again" wait_state connected 20
check "still said once" test "$(grep -c 'No StatusNotifierWatcher' "$work/agent.log")" = 1
# A panel that starts later gets the item.
start_watcher
check "a watcher that appears later gets the item" wait_until 10 host_saw 1 "registered $item"
check "which shows connected" wait_until 5 shows "IconName moletrail-connected"
"$moletrail" quit >/dev/null
wait "$agent_pid" || true
agent_pid=

if [ "$failures" -ne 0 ]; then
    echo "agent log:"; cat "$work/agent.log"
    echo "host log:"; cat "$work/host.log" "$work/host.err" 2>/dev/null
fi
echo "$failures failed"
[ "$failures" -eq 0 ]
