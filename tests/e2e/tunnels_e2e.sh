#!/usr/bin/env bash
# Several tunnels in one main application: two profiles up at once on their
# own ports, a drop of one that leaves the other connected, down of one,
# a third refused on a taken port, the profiles brought up at start, a
# removed profile's tunnel ending, and one agent whatever the environment
# it is started in.
#   tunnels_e2e.sh BUILD_DIR
# shellcheck disable=SC2317  # functions run through check and wait_until
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/begin.sh
. "$(dirname "$0")/lib/begin.sh"
e2e_begin --root --build "$1" --sshd --web "page-$RANDOM"
e2e_log "the last agent's log" "$work/agent.log" 30

port_a=$(free_port)
port_b=$(free_port)
while [ "$port_b" = "$port_a" ]; do port_b=$(free_port); done
"$moletrail" settings --local-port "$port_a" --notifications off >/dev/null
a=$("$moletrail" profile add --host 127.0.0.1 --port "$SSHD_PORT" --user "$TEST_USER" --name first)
b=$("$moletrail" profile add --host 127.0.0.1 --port "$SSHD_PORT" --user "$TEST_USER" \
    --name second --local-port "$port_b")
"$moletrail" profile add --host 127.0.0.1 --port "$SSHD_PORT" --user "$TEST_USER" --name third >/dev/null
"$moletrail" profile use first >/dev/null
# One server, port and user: one keychain entry for the three.
printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set first >/dev/null

page_on() {  # PORT
    [ "$(curl -s --max-time 10 --socks5-hostname "127.0.0.1:$1" "http://127.0.0.1:$WEB_PORT/")" = "$(cat "$work/www/index.html")" ]
}
# FIELD of the tunnel of profile ID in one status answer ("absent" when
# the agent keeps none for it).
tunnel_field() {  # ID FIELD
    "$moletrail" status --json | python3 -c '
import json, sys
found = [t for t in json.load(sys.stdin)["tunnels"] if t["profile"]["proxy_id"] == sys.argv[1]]
print(found[0].get(sys.argv[2]) if found else "absent")' "$1" "$2"
}
tunnel_is() { [ "$(tunnel_field "$1" state 2>/dev/null)" = "$2" ]; }  # ID STATE
# The sshd processes serving the tunnel that listens on PORT: the one that
# holds the server end of its ssh's connection, and its monitor.
server_side_of() {  # PORT
    local client source
    client=$(ss -tlnpH "sport = :$1" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
    source=$(ss -tnpH state established "dport = :$SSHD_PORT" | grep "pid=$client," |
        awk '{print $3}' | sed 's/.*://' | head -1)
    ss -tnpH state established "sport = :$SSHD_PORT" "and dport = :$source" |
        grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u
}
agent_ssh_count() { pgrep -P "$agent_pid" -x ssh | wc -l; }

start_agent
check "the profile in use comes up at start" wait_until 20 tunnel_is "$a" connected
check "up of a second profile" "$moletrail" up second
check "the second tunnel connects" wait_until 20 tunnel_is "$b" connected
pages_on_both() { page_on "$port_a" && page_on "$port_b"; }
check "a page comes through each port" pages_on_both
check "status --json lists both, each on its port" bash -c \
    "'$moletrail' status --json | python3 -c 'import json,sys; s=json.load(sys.stdin); t={x[\"profile\"][\"proxy_id\"]: x[\"socks\"] for x in s[\"tunnels\"] if x[\"state\"] == \"connected\"}; assert t == {\"$a\": \"127.0.0.1:$port_a\", \"$b\": \"127.0.0.1:$port_b\"}, t; assert s[\"profile\"][\"proxy_id\"] == \"$a\"'"
check "status names the second tunnel for people" bash -c \
    "'$moletrail' status | grep -q 'profile:    second'"
check "its log lines name it" grep -q "^.*\[second\] State: connected" "$work/agent.log"
expect_eq "two ssh, one per tunnel" "$(agent_ssh_count)" 2

# A third profile on the global port, which the first one holds: refused,
# nothing started.
check "up of a profile whose port another tunnel holds is refused" bash -c "! '$moletrail' up third 2>/dev/null"
check "with both profiles named" bash -c \
    "'$moletrail' up third 2>&1 | grep -q \"'third' would listen on local port $port_a, which the tunnel of 'first' has\""
tunnels_not_stopped() {
    "$moletrail" status --json | python3 -c '
import json, sys
print(sum(t["state"] != "stopped" for t in json.load(sys.stdin)["tunnels"]))'
}
expect_eq "and no tunnel was started for it" "$(tunnels_not_stopped)" 2

# The server side of the second tunnel ends: it comes back, the first one
# stays connected all along.
since_a=$(tunnel_field "$a" since)
from=$(log_end)
mapfile -t server_side < <(server_side_of "$port_b")
kill "${server_side[@]}"
check "the second tunnel's drop is seen" wait_log "$from" "\[second\] State: waiting" 1 10
check "and it connects again" wait_until 20 tunnel_is "$b" connected
expect_eq "the first one stayed connected meanwhile" "$(tunnel_field "$a" since)" "$since_a"
# The first tunnel's lines name no profile ("...]: State: ...").
check "and never left connected" no_log_line "$from" "\]: State: (waiting|connecting)"

# down of one leaves the other up.
check "down second" "$moletrail" down second
check "the second tunnel is stopped" tunnel_is "$b" stopped
check "the first is still connected" tunnel_is "$a" connected
check "a page still comes through the first port" page_on "$port_a"
one_ssh() { [ "$(agent_ssh_count)" = 1 ]; }
check "one ssh left" wait_until 10 one_ssh

# The profiles for the start: both come up with a new agent.
check "settings --at-login first second" "$moletrail" settings --at-login first second
check "settings shows them by name" bash -c "'$moletrail' settings | grep -q 'at-login: *first, second'"
quit_agent
start_agent --fresh
check "after a new start the first comes up" wait_until 20 tunnel_is "$a" connected
check "and the second" wait_until 20 tunnel_is "$b" connected

# Removing the second profile ends its tunnel; the first stays.
check "profile remove second" "$moletrail" profile remove second --keep-secrets
check "its tunnel is gone" wait_until 10 tunnel_is "$b" absent
check "its ssh ended" wait_until 10 one_ssh
check "the first is still connected" tunnel_is "$a" connected
# One agent per user, whatever its environment: a start without
# XDG_RUNTIME_DIR (from cron or su) finds the agent of the user's session in
# the login manager's directory of the user, asks it to connect and ends.
quit_agent
managed=/run/user/$(id -u)
made_managed=
if [ ! -e "$managed" ]; then
    mkdir -p "$managed"
    chmod 700 "$managed"
    made_managed=1
fi
if [ -e "$managed/moletrail" ]; then
    echo "SKIP: $managed/moletrail is there already (a session of this user)"
else
    start_agent --fresh XDG_RUNTIME_DIR="$managed"
    in_session() { XDG_RUNTIME_DIR=$managed "$moletrail" "$@"; }
    session_connected() { in_session status --json | grep -q '"state":"connected"'; }
    check "the session's agent connects" wait_until 20 session_connected
    second_start() {
        env -u XDG_RUNTIME_DIR timeout 10 "$agent" 2>"$work/second.log" &&
            grep -q "already running" "$work/second.log"
    }
    check "a start without XDG_RUNTIME_DIR finds it, and ends" second_start
    check "the session's agent still runs, connected" session_connected
    XDG_RUNTIME_DIR=$managed quit_agent
    rm -rf "$managed/moletrail"
fi
[ -z "$made_managed" ] || rmdir "$managed"

e2e_end
