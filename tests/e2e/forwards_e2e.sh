#!/usr/bin/env bash
# A profile's forwards and jump host end to end: real sshd and ssh, the main
# application keeping a tunnel without SOCKS whose -L and -R forwards carry
# a page and come back after the server drops the connection, and a server
# reached only through a jump host, both passwords from the keychain or
# typed in the dialog.
#   forwards_e2e.sh BUILD_DIR
# shellcheck disable=SC2317  # functions run through check and wait_until
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/begin.sh
. "$(dirname "$0")/lib/begin.sh"
e2e_begin --root-for "needs root to make the sshd test users" --build "$1" --sshd --web "page-$RANDOM"
e2e_log "the agent's log" "$work/agent.log" 40
page_text=$(cat "$work/www/index.html")
"$moletrail" settings --notifications off >/dev/null

# --- Forwards without SOCKS, kept by the main application -----------------
local_port=$(free_port)
remote_port=$(free_port)
socks_port=$(free_port)
id=$("$moletrail" profile add --host 127.0.0.1 --port "$SSHD_PORT" --user "$TEST_USER" \
    --no-socks --local-port "$socks_port" \
    --local-forward "127.0.0.1:$local_port:127.0.0.1:$WEB_PORT" \
    --remote-forward "127.0.0.1:$remote_port:127.0.0.1:$WEB_PORT")
"$moletrail" profile use "$id" >/dev/null
printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set >/dev/null

page_at() { [ "$(curl -s --max-time 10 "http://127.0.0.1:$1/")" = "$page_text" ]; }
# The process holding a listener on 127.0.0.1:PORT.
holder() { ss -Hltnp "sport = :$1" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2; }
agent_ssh() { pgrep -P "$agent_pid" -x ssh; }

start_agent
check "without SOCKS the agent connects" wait_state connected 20
check "the -L forward carries the page from the server's side" page_at "$local_port"
check "the -R forward carries the page from the client's side" page_at "$remote_port"
expect_eq "the -L port is held by the agent's ssh" "$(holder "$local_port")" "$(agent_ssh)"
expect_eq "the -R port is held by the server's session" \
    "$(ps -o user= -p "$(holder "$remote_port")")" "$TEST_USER"
check "no SOCKS port is opened" bash -c "! (exec 3<>/dev/tcp/127.0.0.1/$socks_port) 2>/dev/null"

from=$(log_end)
end_sessions
check "the server's drop is seen" wait_log "$from" "State: waiting \\(closed-by-server\\)" 1 10
check "and the agent connects again by itself" wait_state connected 25
check "the -L forward carries the page again" page_at "$local_port"
check "the -R forward carries the page again" page_at "$remote_port"

# SOCKS back on the profile's own port, beside the forwards.
from=$(log_end)
"$moletrail" profile edit "$id" --socks >/dev/null
check "the edit makes the agent connect anew" wait_log "$from" "State: connected" 1 25
socks_page() {
    [ "$(curl -s --max-time 10 --socks5-hostname "127.0.0.1:$socks_port" "http://127.0.0.1:$WEB_PORT/")" = "$page_text" ]
}
check "a page comes through the profile's own SOCKS port" socks_page
check "and through the -L forward" page_at "$local_port"

# A forward whose local port another program holds: the attempt says so and
# waits for the port, it does not pass for connected.
"$moletrail" down >/dev/null
wait_state stopped 10
python3 -c 'import socket,sys,time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
time.sleep(600)' "$local_port" &
squatter=$!
pids+=("$squatter")
wait_port "$local_port"
"$moletrail" up >/dev/null
check "a forward's port in use: waiting (port-in-use)" wait_fields "waiting port-in-use" 20 state reason
check "naming the forward" bash -c "'$moletrail' status | grep -q 'local port $local_port is in use'"
kill "$squatter"
check "once the port is free it connects" wait_state connected 30
quit_agent

# In the foreground: connect says the forwards are ready, not a SOCKS proxy.
"$moletrail" profile edit "$id" --no-socks >/dev/null
foreground_forwards() {
    local pid ok=1
    "$moletrail" connect "$id" >"$work/fg.out" 2>&1 &
    pid=$!
    wait_until 20 grep -q "forwards ready (no SOCKS proxy)" "$work/fg.out" && page_at "$local_port" && ok=0
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return "$ok"
}
check "connect without SOCKS: forwards ready, and the -L forward carries the page" foreground_forwards

# --- A jump host -------------------------------------------------------------
# The jump host and the inner server run in a network namespace of their
# own: from here only the jump host is reached (through a relay into the
# namespace), and the inner server only from the jump host.
ns_holder_ready=$work/ns-ready
unshare -n sh -c "ip link set lo up && touch '$ns_holder_ready' && exec sleep 600" &
ns_pid=$!
pids+=("$ns_pid")
wait_until 10 test -e "$ns_holder_ready"
# nsenter becomes the program it runs: $! of a server started so is the
# server's own process.
in_ns=(nsenter -t "$ns_pid" -n)
inner_user="moletrail-e2i"
inner_password="inner-$RANDOM-$RANDOM"
id "$inner_user" >/dev/null 2>&1 ||
    useradd --no-create-home --home-dir /nonexistent --shell /bin/sh "$inner_user"
echo "$inner_user:$inner_password" | chpasswd
inner_port=$(free_port)
sed -e "s/^Port .*/Port $inner_port/" -e "s/^AllowUsers .*/AllowUsers $inner_user/" \
    "$work/sshd/config" >"$work/sshd/inner_config"
"${in_ns[@]}" /usr/sbin/sshd -D -e -f "$work/sshd/config" 2>>"$work/sshd/jump_log" &
pids+=("$!")
"${in_ns[@]}" /usr/sbin/sshd -D -e -f "$work/sshd/inner_config" 2>>"$work/sshd/inner_log" &
pids+=("$!")
"${in_ns[@]}" python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$WEB_PORT" \
    >"$work/inner_web.log" 2>&1 &
pids+=("$!")
jump_port=$(free_port)
python3 "$here/lib/netns_bridge.py" "$jump_port" "$ns_pid" "$SSHD_PORT" &
pids+=("$!")
wait_port "$jump_port"
"${in_ns[@]}" bash -c ". '$here/../../scripts/lib/ports.sh'; wait_port $inner_port && wait_port $WEB_PORT && wait_port $SSHD_PORT"

inner=$("$moletrail" profile add --host 127.0.0.1 --port "$inner_port" --user "$inner_user" \
    --jump "$TEST_USER@127.0.0.1:$jump_port")
direct=$("$moletrail" profile add --host 127.0.0.1 --port "$inner_port" --user "$inner_user")
printf '%s\n' "$inner_password" | "$moletrail" password set "$inner" >/dev/null
check "password set --jump stores the jump host's password under its own entry" bash -c \
    "printf '%s\n' '$TEST_PASSWORD' | '$moletrail' password set '$inner' --jump | grep -q 'for $TEST_USER@127.0.0.1:$jump_port'"

# The proof that the jump is needed: the inner server cannot be reached
# from here.
refused_directly() {
    "$moletrail" connect "$direct" --port "$(free_port)" >"$work/direct.out" 2>&1 && return 1
    grep -q "Connection refused\|refused the connection" "$work/direct.out"
}
check "straight from here the inner server cannot be reached" refused_directly

: >"$work/sshd/jump_log"
: >"$work/sshd/inner_log"
check "through the jump host, a page comes through the inner server's SOCKS port" page_through_connect "$inner"
check "the jump host saw its user log in" \
    grep -q "Accepted [a-z/-]* for $TEST_USER from 127.0.0.1" "$work/sshd/jump_log"
check "the inner server saw its user log in" \
    grep -q "Accepted [a-z/-]* for $inner_user from 127.0.0.1" "$work/sshd/inner_log"
# fail2ban's own sshd filter is the judge: what it counts in its normal mode.
failed_logins() { fail2ban_failures "$1" normal; }
expect "no failed login on the jump host" "$(failed_logins "$work/sshd/jump_log")" -eq 0
expect "no failed login on the inner server" "$(failed_logins "$work/sshd/inner_log")" -eq 0

# A wrong stored jump password: the attempt fails as refused, and the next
# one does not send it again.
printf 'wrong-jump\n' | "$moletrail" password set "$inner" --jump >/dev/null
: >"$work/sshd/jump_log"
wrong_jump() {
    local status=0
    "$moletrail" connect "$inner" --port "$(free_port)" >"$work/wrong.out" 2>&1 || status=$?
    [ "$status" -ne 0 ]
}
check "a wrong jump password fails the connection" wrong_jump
check "saying the jump host refused it" grep -q -- "refused for $TEST_USER@127.0.0.1:$jump_port.*password set --jump" "$work/wrong.out"
wrong_jump || true
wrong_tries() { failed_logins "$work/sshd/jump_log"; }
expect "the jump host saw the wrong password in one attempt only" "$(wrong_tries)" -le 1

# Nothing stored, and a dialog: the jump host's password is asked first,
# then the inner server's; each typed with Remember is kept as its own
# host's, so that a login with no dialog takes both from the keychain.
if [ -n "${MOLETRAIL_TEST_DISPLAY:-}" ]; then
    "$moletrail" password delete "$inner" >/dev/null
    "$moletrail" password delete "$inner" --jump >/dev/null
    "$moletrail" settings --local-port "$(free_port)" >/dev/null
    "$moletrail" profile use "$inner" >/dev/null
    : >"$work/sshd/jump_log"
    : >"$work/sshd/inner_log"
    start_agent DISPLAY="$MOLETRAIL_TEST_DISPLAY"
    check "with a dialog, the jump host's password typed with Remember" \
        answer_dialog "$TEST_PASSWORD" tick
    check "then the inner server's" answer_dialog "$inner_password" tick
    check "connected through the jump host" wait_state connected 30
    quit_agent
    check "each kept as its own host's: connect takes both from the keychain" \
        page_through_connect "$inner"
    expect "no failed login on the jump host" "$(failed_logins "$work/sshd/jump_log")" -eq 0
    expect "no failed login on the inner server" "$(failed_logins "$work/sshd/inner_log")" -eq 0
else
    echo "SKIP: the jump host's dialog needs scripts/with-test-services"
fi

e2e_end
