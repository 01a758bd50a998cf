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
# shellcheck disable=SC2317  # functions run through check and wait_until
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/begin.sh
. "$(dirname "$0")/lib/begin.sh"
e2e_begin --root --build "$1" --sshd
e2e_log "agent log" "$work/agent.log"
e2e_log "host log" "$work/host.log"
e2e_log "host errors" "$work/host.err"
watcher_pid=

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
    [ -n "$watcher_pid" ] || return 0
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
e2e_on_exit stop_watcher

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
start_agent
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
end_sessions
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
expect "two reconnects at most for them" "$(reconnects)" -le 2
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
end_sessions
end_sshd
check "the server gone: waiting" wait_state waiting 20
check "Disconnect while waiting" click Disconnect
check "stops it" wait_state stopped 10
log_from=$(log_end)
start_sshd_again
sleep 8
check "no attempt followed, though the server is back" no_log_line "$log_from" "State: connecting"
check "Connect is clicked" click Connect
check "connected again" wait_state connected 20

check "Quit is clicked" click Quit
quit_status=0
wait "$agent_pid" || quit_status=$?
agent_pid=
expect_eq "the agent ends with status 0" "$quit_status" 0

# No watcher on the bus: the agent runs, says so once, and nothing fails.
stop_watcher
: >"$work/host.log"
start_agent --fresh
item="org.kde.StatusNotifierItem-$agent_pid-1"
check "without a watcher the agent connects" wait_state connected 20
expect_eq "and says once that there is no watcher" \
    "$(grep -c 'No StatusNotifierWatcher on the session bus' "$work/agent.log")" 1
check "with no warning or error" bash -c "! grep -qiE 'warning|error|critical' '$work/agent.log'"
check "through a reconnect" bash -c "'$moletrail' reconnect >/dev/null"
check "it connects again" wait_state connected 20
expect_eq "still said once" "$(grep -c 'No StatusNotifierWatcher' "$work/agent.log")" 1
# A panel that starts later gets the item.
start_watcher
check "a watcher that appears later gets the item" wait_until 10 host_saw 1 "registered $item"
check "which shows connected" wait_until 5 shows "IconName moletrail-connected"
quit_agent

e2e_end
