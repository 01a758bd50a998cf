#!/usr/bin/env bash
# The main application (moletrail-agent) against what it must not believe or
# wait for, with a real sshd and ssh: a slow notification server, a drop
# behind a banner that quotes ssh's failure lines, another user's SOCKS
# server on the tunnel's port while ssh logs in, and a server whose
# disconnect message reads like a changed host key and a refused password.
# `status --watch --json` follows it throughout.
#   agent_trust_e2e.sh BUILD_DIR
# shellcheck disable=SC2317  # functions run through check and wait_until
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/begin.sh
. "$(dirname "$0")/lib/begin.sh"
bus=${DBUS_SESSION_BUS_ADDRESS:-}
e2e_begin --root --needs DBUS_SESSION_BUS_ADDRESS "needs the session bus of scripts/with-test-services" \
    --build "$1" --sshd
e2e_log "agent log" "$work/agent.log" 40
servers=$here/lib/trust_servers.py

# ssh's logs of the agent's tunnels, one per profile.
ssh_logs_hold() { grep -q "$1" "$XDG_STATE_HOME"/moletrail/agent-ssh-*.log; }

# Each line of the server's banner reads like ssh's own verdict when it
# gives up for good.
cat >"$work/banner" <<'TEXT'
Unauthorised users: Permission denied
Permission denied (publickey,password).
Host key verification failed.
TEXT
echo "Banner $work/banner" >>"$work/sshd/config"
end_sshd
start_sshd_again

socks_port=$(free_port)
"$moletrail" settings --local-port "$socks_port" --notifications on >/dev/null
# The key, not the password: the test user is shared, and any other test
# that starts a test sshd gives it a new password, even halfway through this
# one.
id=$("$moletrail" profile add --host 127.0.0.1 --port "$SSHD_PORT" --user "$TEST_USER" \
    --key "$TEST_KEY")
"$moletrail" profile use "$id" >/dev/null
printf '%s\n' "$TEST_KEY_PASSPHRASE" | "$moletrail" password set >/dev/null

# Starts a server of lib/trust_servers.py (ROLE ARGUMENT) and waits until it
# serves; its PID goes to pids and $server_pid. PREFIX... runs it (as
# another user, say).
start_server() {  # ROLE ARGUMENT [PREFIX...]
    local role=$1 argument=$2
    shift 2
    "$@" /usr/bin/python3 "$servers" "$role" "$argument" >"$work/$role.out" 2>&1 &
    server_pid=$!
    pids+=("$server_pid")
    wait_until 20 grep -qsx ready "$work/$role.out" || {
        echo "  $role did not start:" >&2
        cat "$work/$role.out" >&2
        return 1
    }
}

# The watch's states, one a line, from line FROM of its output on.
watched_states() {  # FROM
    tail -n "+$1" "$work/watch.log" | python3 -c '
import json, sys
for line in sys.stdin:
    s = json.loads(line)
    print(s["state"] + ("/" + s["reason"] if s.get("reason") else ""))'
}
watch_end() { echo $(($(wc -l <"$work/watch.log") + 1)); }
last_watched_is() { [ "$(watched_states 1 | tail -n1)" = "$1" ]; }

# A notification server that takes 5 s over each notice, and holds the
# first one until the status below has answered.
: >"$work/events"
touch "$work/events.hold"
start_server notifications "$work/events" env DBUS_SESSION_BUS_ADDRESS="$bus"

start_agent DBUS_SESSION_BUS_ADDRESS="$bus"
wait_until 10 "$moletrail" status >/dev/null
"$moletrail" status --watch --json >"$work/watch.log" 2>"$work/watch.err" &
watch_pid=$!
pids+=("$watch_pid")

# The first connection is announced; while the server sits on the notice,
# the agent still answers at once.
check "the agent connects through the banner" wait_state connected 20
check "ssh's log holds the banner" ssh_logs_hold "Unauthorised users: Permission denied"
check "the notice reaches the notification server" \
    wait_until 20 grep -q "^received 1 Connected" "$work/events"
answer=$("$moletrail" status --json)
echo "status answered" >>"$work/events"
rm -f "$work/events.hold"
check "status answers while the notice is pending" grep -q '"state":"connected"' <<<"$answer"
check "the server replies to the notice" wait_until 20 grep -qx "replied 1" "$work/events"
in_order() {
    local lines
    lines=$(grep -oE "^(received 1 |status answered$|replied 1$)" "$work/events" | paste -sd,)
    echo "  events: $lines"
    [ "$lines" = "received 1 ,status answered,replied 1" ]
}
check "status answered before the notification server did" in_order

# The first contact with the server is shown: its host key's fingerprint,
# as ssh prints it, in the notice and the status.
fingerprint=$(ssh-keygen -lf "$work/sshd/host_key.pub" | cut -d' ' -f2)
first_contacts_are() {  # COUNT: the notices that showed the server's key as new
    [ "$(grep -c "^body [0-9]* .*First connection to this server; its host key is recorded: $fingerprint\$" \
        "$work/events")" = "$1" ]
}
check "status: the host key, new" fields_are "$fingerprint True" host_key host_key_new
check "status in words: the host key, new" \
    bash -c "'$moletrail' status | grep -qxF '  host key:   $fingerprint (new: first recorded on this connection)'"
check "the notice shows the new key" first_contacts_are 1
check "the agent's log too" grep -qF "First connection to this server: its host key $fingerprint" \
    "$work/agent.log"

# The server ends the session: it comes back, whatever the banner says.
check "the watch has seen it connected" wait_until 10 last_watched_is connected
watch_from=$(($(watch_end) - 1))
from=$(log_end)
end_sessions
check "the drop is seen" wait_log "$from" "State: waiting" 1 10
check "after the drop it is connected again" wait_state connected 20
check "and never failed on the way" no_log_line "$from" "State: failed"
check "the key is known now: not new again" fields_are "$fingerprint False" host_key host_key_new
check "the watch has seen it connected again" \
    wait_until 10 bash -c "tail -n +$((watch_from + 1)) '$work/watch.log' | grep -q '\"state\":\"connected\"'"
watch_order() {
    local seen
    seen=$(watched_states "$watch_from" | cut -d/ -f1 | uniq | tr '\n' ' ')
    echo "  watched: $seen"
    [ "$seen" = "connected waiting connecting connected " ]
}
check "the watch showed connected, waiting, connecting, connected" watch_order

# While ssh waits on a frozen server, another user takes the SOCKS port and
# answers every request there as a tunnel would.
kill -STOP "$SSHD_PID"
watch_from=$(watch_end)
from=$(log_end)
"$moletrail" reconnect >/dev/null
check "reconnect: connecting to the frozen server" wait_until 20 last_watched_is connecting
squat_from=$(watch_end)
check "another user's SOCKS server takes the port" start_server socks-squatter "$socks_port" \
    setpriv --reuid="$TEST_USER" --regid="$TEST_USER" --init-groups
squatter=$server_pid
check "waiting: port-in-use" wait_until 20 fields_are "waiting port-in-use" state reason
# Seen while ssh still waits for the server's greeting, not when ssh gives
# up on it (that would be timed-out first).
expect_eq "the next change after it came was to port-in-use" \
    "$(watched_states "$squat_from" | head -n1)" waiting/port-in-use
check "and port-in-use again at the next attempt" wait_log "$from" "State: waiting \(port-in-use\)" 2 30
squatted() {
    local seen
    seen=$(watched_states "$watch_from" | uniq | tr '\n' ' ')
    echo "  watched: $seen"
    grep -q "waiting/port-in-use" <<<"$seen" && ! grep -q "connected" <<<"$seen"
}
check "never connected while it held the port" squatted
check "no connection was announced meanwhile" no_log_line "$from" "State: connected"
kill "$squatter"
wait "$squatter" 2>/dev/null || true
kill -CONT "$SSHD_PID"
check "once the port is free and the server answers, connected again" wait_state connected 60

# A server whose disconnect message quotes a changed host key and a
# refused password: that is its text, not ssh's verdict.
fake_port=$(free_port)
start_server ssh-disconnect "$fake_port"
"$moletrail" profile add --host 127.0.0.1 --port "$fake_port" --user u --name fake >/dev/null
printf 'some-password\n' | "$moletrail" password set fake >/dev/null
watch_from=$(watch_end)
from=$(log_end)
"$moletrail" profile use fake >/dev/null
check "the disconnect is met and tried again, again and again" \
    wait_log "$from" "State: waiting" 3 60
check "ssh's log holds the disconnect's text" \
    wait_until 10 ssh_logs_hold "REMOTE HOST IDENTIFICATION HAS CHANGED"
check "never failed, never host-key-changed or authentication" \
    no_log_line "$from" "State: failed|\((host-key-changed|authentication)\)"
check "status: waiting" fields_are waiting state
fake_watched() {
    local seen
    seen=$(watched_states "$watch_from" | uniq | tr '\n' ' ')
    echo "  watched: $seen"
    grep -q waiting <<<"$seen" && ! grep -qE "failed|host-key-changed|authentication" <<<"$seen"
}
check "the watch agrees" fake_watched
"$moletrail" profile use "$id" >/dev/null
check "back on the real server: connected" wait_state connected 30

# Editing the profile in use reconnects with its new settings. Another
# host name is another server to ssh's known-hosts file: the recorded key
# is forgotten, and the next connection records it again and shows it.
from=$(log_end)
"$moletrail" profile edit "$id" --host localhost >"$work/edit.out"
check "edit: the host key recorded for the old name is forgotten" \
    grep -qF "the recorded host key $fingerprint was another server's" "$work/edit.out"
check "the agent is told and connects again" \
    wait_log "$from" "The profile in use was edited; connecting with its new settings" 1 10
check "connected again" wait_state connected 30
check "to the new host" \
    bash -c "'$moletrail' status --json | grep -qF '\"destination\":\"$TEST_USER@localhost:$SSHD_PORT\"'"
check "which is a first contact again" fields_are "$fingerprint True" host_key host_key_new
check "and its notice shows the key" wait_until 30 first_contacts_are 2
check "the profile records the key again" \
    wait_until 10 bash -c "'$moletrail' profile list --json | grep -qF '\"fingerprint\": \"$fingerprint\"'"
"$moletrail" profile forget-host-key "$id" >"$work/forget.out"
check "forget-host-key prints the key it forgot" grep -qF "(it was $fingerprint)" "$work/forget.out"
from=$(log_end)
"$moletrail" reconnect >/dev/null
check "the next connection records the key anew" \
    wait_log "$from" "First connection to this server: its host key SHA256:" 1 30
check "status: new" fields_are "connected $fingerprint True" state host_key host_key_new
check "and its notice shows it" wait_until 30 first_contacts_are 3

"$moletrail" quit >/dev/null
check "quit ends the agent" wait_until 10 bash -c "! kill -0 $agent_pid 2>/dev/null"
wait "$agent_pid" 2>/dev/null || true
agent_pid=
check "and the watch" wait_until 10 bash -c "! kill -0 $watch_pid 2>/dev/null"
watch_status=0
wait "$watch_pid" 2>/dev/null || watch_status=$?
expect "which ends with exit status 3" "$watch_status" -eq 3

e2e_end
