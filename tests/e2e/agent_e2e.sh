#!/usr/bin/env bash
# The main application (moletrail-agent) end to end: real sshd and ssh, the
# tunnel kept up through a killed session, a stopped server, a wrong
# password, the controls, a second start, the wake-up path, and
# login-launcher as an ordinary user.
#   agent_e2e.sh BUILD_DIR
# shellcheck disable=SC2317  # functions run through check and wait_until
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/begin.sh
. "$(dirname "$0")/lib/begin.sh"
e2e_begin --root --build "$1" --sshd --web "page-$RANDOM"
e2e_log "agent log" "$work/agent.log" 40

socks_port=$(free_port)
"$moletrail" settings --local-port "$socks_port" --notifications off >/dev/null
id=$("$moletrail" profile add --host 127.0.0.1 --port "$SSHD_PORT" --user "$TEST_USER")
"$moletrail" profile use "$id" >/dev/null
printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set >/dev/null

page() {
    [ "$(curl -s --max-time 10 --socks5-hostname "127.0.0.1:$socks_port" "http://127.0.0.1:$WEB_PORT/")" = "$(cat "$work/www/index.html")" ]
}
agent_ssh_count() { pgrep -P "$agent_pid" -x ssh | wc -l; }

# Started with a descriptor of its starter's open (a lock, a pipe).
"$agent" 2>"$work/agent.log" 9>"$work/inherited" &
agent_pid=$!
check "the agent connects by itself" wait_state connected 20
check "and keeps no descriptor of its starter's" bash -c \
    "! ls -l /proc/$agent_pid/fd | grep -qF '$work/inherited'"
check "a page comes through its SOCKS port" page
check "ssh's log keeps no record of where the page came from" \
    bash -c "! grep -q 'port $WEB_PORT' '$XDG_STATE_HOME'/moletrail/agent-ssh-*.log"
check "status --json gives numbers as numbers" bash -c \
    "'$moletrail' status --json | python3 -c 'import json,sys; s=json.load(sys.stdin); assert s[\"attempts\"] == 1 and s[\"socks\"] == \"127.0.0.1:$socks_port\"'"

# The server side of the connection ends: it reconnects by itself.
from=$(log_end)
end_sessions
check "the drop is seen" wait_log "$from" "State: waiting \\(closed-by-server\\)" 1 10
check "after the session was killed it is connected again" wait_state connected 20
check "and the page comes through again" page

# sshd stops for a while: waiting, with a growing delay, then connected
# soon after it returns.
away_from=$(log_end)
end_sessions
end_sshd
check "while the server is away it waits" wait_state waiting 10
check "and tries again" wait_log "$away_from" "State: waiting .*next attempt in [0-9]+ s" 4 30
growing_waits() {
    local waits
    waits=$(tail -n "+$away_from" "$work/agent.log" | grep -o "State: waiting .*next attempt in [0-9]* s" |
        grep -o "[0-9]* s$" | tr -d ' s' | tr '\n' ' ')
    echo "  waits: $waits"
    python3 -c "
import sys
w = [int(x) for x in sys.argv[1].split()]
sys.exit(0 if len(w) >= 2 and w == sorted(w) and w[-1] > w[0] else 1)" "$waits"
}
check "and tries again and again, each wait longer" growing_waits
check "the next retry is shown" bash -c "'$moletrail' status | grep -q 'next retry:'"
start_sshd_again
check "when the server is back it connects again" wait_state connected 25
check "and the page comes through" page

# A connection that looks up but carries nothing (its server frozen) is
# replaced within seconds: by the check a wake-up starts (what the network
# and logind watchers call), or by the keep-alives, whichever sees it first.
mapfile -t frozen < <(session_processes)
kill -STOP "${frozen[@]}"
before=$(status_fields since)
from=$(log_end)
check "moletrail wake asks for the check" "$moletrail" wake
check "a frozen connection is noticed" wait_log "$from" \
    "State: (waiting \\(timed-out\\)|connecting to .*: the connection stopped carrying traffic)" 1 20
kill -CONT "${frozen[@]}" 2>/dev/null || true
replaced() {
    local now
    for _ in $(seq 300); do
        now=$(status_fields state since)
        [ "${now% *}" = connected ] && [ "${now#* }" != "$before" ] && return 0
        sleep 0.1
    done
    return 1
}
check "and replaced by a new connection" replaced
check "and the page comes through" page

# Controls: down closes the port, up opens it, a second start starts no
# second ssh, quit ends it all.
"$moletrail" down >/dev/null
check "down: stopped" wait_state stopped 5
check "down: the port is closed" bash -c "! (exec 3<>/dev/tcp/127.0.0.1/$socks_port) 2>/dev/null"
"$moletrail" up >/dev/null
check "up: connected" wait_state connected 20
check "a second start ends at once, with status 0" "$agent"
expect "and no second ssh runs" "$(agent_ssh_count)" -eq 1
expect "and one agent runs" "$(count_ours "$agent")" -eq 1

# A wrong stored password: failed, and no second try of it.
printf 'wrong-password\n' | "$moletrail" password set >/dev/null
: >"$work/sshd/log"
"$moletrail" reconnect >/dev/null
check "a wrong password: failed: authentication" wait_state failed 40
check "with the reason" bash -c "'$moletrail' status | grep -q '^failed: authentication'"
expect_eq "and no retry planned" "$(status_fields next_retry)" ""
connections=$(grep -E "Failed (password|keyboard-interactive)" "$work/sshd/log" | grep -o 'port [0-9]*' | sort -u | wc -l)
expect "sshd saw one connection's prompts, no retries" "$connections" -eq 1
expect_eq "fail2ban's sshd filter counts the one wrong password" \
    "$(fail2ban_failures "$work/sshd/log" normal)" 1
printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set >/dev/null
"$moletrail" up >/dev/null
check "after the user set it right, up connects" wait_state connected 20

ssh_pid=$(pgrep -P "$agent_pid" -x ssh)
"$moletrail" quit >/dev/null
check "quit ends the agent" bash -c "for i in \$(seq 50); do kill -0 $agent_pid 2>/dev/null || exit 0; sleep 0.1; done; exit 1"
wait "$agent_pid" 2>/dev/null || true
agent_pid=
check "and its ssh" bash -c "! kill -0 $ssh_pid 2>/dev/null"
check "status then says it is not running (exit 3)" bash -c "'$moletrail' status >/dev/null; test \$? -eq 3"

# As an ordinary user, from an installed bundle: login-launcher launches
# nothing while the main application runs (it makes itself non-dumpable).
cmake --install "$build" --prefix "$work/prefix" >/dev/null
chmod -R a+rX "$work/prefix"
user_home=$work/user
mkdir -p "$user_home/run"
chmod 700 "$user_home/run"
chown -R "$TEST_USER" "$user_home"
as_user() {
    exec setpriv --reuid="$TEST_USER" --regid="$TEST_USER" --init-groups \
        env -i HOME="$user_home" XDG_RUNTIME_DIR="$user_home/run" PATH=/usr/bin:/bin \
        MOLETRAIL_KEYCHAIN=file "$@"
}
(as_user "$work/prefix/lib/moletrail/Moletrail.app/Contents/MacOS/moletrail-agent" 2>/dev/null) &
user_agent=$!
pids+=("$user_agent")
check "the user's agent answers" bash -c \
    "for i in \$(seq 50); do [ -S '$user_home/run/moletrail/control.sock' ] && exit 0; sleep 0.1; done; exit 1"
launcher=$work/prefix/lib/moletrail/Moletrail.app/Contents/Library/LoginItems/MoletrailLauncher.app/Contents/MacOS/login-launcher
# The launcher returns once anything it launched has been executed.
(as_user "$launcher")
expect "login-launcher as that user launched no second instance" \
    "$(pgrep -u "$TEST_USER" -x moletrail-agent | wc -l)" -eq 1

e2e_end
