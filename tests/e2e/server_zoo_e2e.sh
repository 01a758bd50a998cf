#!/usr/bin/env bash
# The main application against servers as users meet them, each a real
# sshd: one that listens on another address only (behind a banner and a
# ForceCommand), one behind a port mapping made with nftables, one with no
# IPv4 at all, each in a network namespace of its own where it needs one;
# servers that refuse forwarding (AllowTcpForwarding no or local,
# PermitOpen none, a key limited to one target); a server that takes keys
# only, one that wants a password after the key, and one that does not take
# the key's type; and a server that asks a one-time code after the password
# (the real pam_oath), answered in the dialog. Each case ends connected with
# a page through the tunnel,
# or with its final reason after a single login, and fail2ban's own sshd
# filter counts no failed login that nobody typed.
#   server_zoo_e2e.sh BUILD_DIR
# shellcheck disable=SC2317  # functions run through check and wait_until
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/begin.sh
. "$(dirname "$0")/lib/begin.sh"
page_text="zoo page $RANDOM"
e2e_begin --root-for "needs root for the sshd test user and network namespaces" \
    --needs MOLETRAIL_TEST_DISPLAY "needs scripts/with-test-services" \
    --build "$1" --sshd --web "$page_text"
e2e_log "agent log" "$work/agent.log" 40

# Waits until something listens on TCP port PORT, seen with PREFIX
# (nsenter ...) if given. Nothing connects: a connection that closes at
# once is what the servers' logs must not show.
wait_listening() {  # PORT [PREFIX...]
    local port=$1
    shift
    wait_until 10 bash -c "[ -n \"\$($* ss -Hltn 'sport = :$port')\" ]"
}

# A server of the zoo: the test sshd's configuration with the lines on
# standard input first (sshd takes the first value of each keyword), on
# ADDRESS:PORT, in the network namespace of NS_PID ("-": this one). Its log
# is $work/NAME.log.
start_zoo_sshd() {  # NAME ADDRESS PORT NS_PID
    local name=$1 address=$2 port=$3 ns=$4 prefix=()
    [ "$ns" = - ] || prefix=(nsenter -t "$ns" -n)
    {
        cat
        grep -vE "^(Port|ListenAddress) " "$work/sshd/config"
        echo "Port $port"
        echo "ListenAddress $address"
    } >"$work/$name.config"
    "${prefix[@]}" /usr/sbin/sshd -D -e -f "$work/$name.config" 2>"$work/$name.log" &
    pids+=("$!")
    wait_until 10 grep -q "^Server listening on" "$work/$name.log"
}

# A network namespace with its loopback up, after the shell COMMANDS (run
# inside it); its holder's PID goes to $ns.
start_namespace() {  # COMMANDS
    local ready=$work/ns-ready-$RANDOM
    unshare -n sh -c "ip link set lo up && $1 && touch '$ready' && exec sleep 900" &
    ns=$!
    pids+=("$ns")
    wait_until 10 test -e "$ready"
}

# The one way in to a namespace: 127.0.0.1:$bridge here to HOST:PORT there.
start_bridge() {  # NS_PID PORT HOST
    bridge=$(free_port)
    python3 "$here/lib/netns_bridge.py" "$bridge" "$1" "$2" "$3" &
    pids+=("$!")
    wait_listening "$bridge"
}

logins() { grep -cE "^Accepted (password|publickey|keyboard-interactive)" "$1" || true; }
socks_port=$(free_port)
"$moletrail" settings --local-port "$socks_port" --notifications off >/dev/null
page_through_socks() {  # URL
    [ "$(curl -s --max-time 10 --socks5-hostname "127.0.0.1:$socks_port" "$1")" = "$page_text" ]
}
password_profile() {  # HOST PORT [OPTIONS...]: prints the id
    local id
    id=$("$moletrail" profile add --host "$1" --port "$2" --user "$TEST_USER" "${@:3}")
    printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set "$id" >/dev/null
    echo "$id"
}
key_profile() {  # HOST PORT [OPTIONS...]: prints the id
    local id
    id=$("$moletrail" profile add --host "$1" --port "$2" --user "$TEST_USER" --key "$TEST_KEY" \
        "${@:3}")
    printf '%s\n' "$TEST_KEY_PASSPHRASE" | "$moletrail" password set "$id" >/dev/null
    echo "$id"
}
# Makes PROFILE the one in use; the agent connects it.
use() { "$moletrail" profile use "$1" >/dev/null; }
# The state stays "failed REASON" and the server saw one login at most: no
# attempt came after the final answer.
stays_failed_after_one_login() {  # REASON LOG
    wait_fields "failed $1" 30 state reason || return 1
    sleep 5
    echo "  $(status_fields state reason), $(logins "$2") logins"
    fields_are "failed $1" state reason && [ "$(logins "$2")" -le 1 ]
}

# --- Servers that allow a tunnel --------------------------------------------
# sshd on 127.0.0.2 only, with a banner and a command forced on every
# session: a tunnel runs no command.
echo "Welcome. Unauthorised access is prohibited." >"$work/banner"
other_port=$(free_port)
start_zoo_sshd other 127.0.0.2 "$other_port" - <<CONFIG
Banner $work/banner
ForceCommand /bin/false
CONFIG
other=$(password_profile 127.0.0.2 "$other_port")
use "$other"
start_agent

echo "== sshd listening on another address"
check "connected" wait_fields "connected " 30 state reason
check "a page comes through" page_through_socks "http://127.0.0.1:$WEB_PORT/"
expect "one login" "$(logins "$work/other.log")" -eq 1
expect "the check left one line at the server: its refused connection to port 0" \
    "$(grep -c "connect_to 127.0.0.1 port 0: failed" "$work/other.log")" -ge 1
check "and no connection to sshd itself" \
    bash -c "! grep -qE 'kex_exchange_identification|refused local port forward' '$work/other.log'"
check "fail2ban counts nothing" fail2ban_counts_are "$work/other.log" 0 0

echo "== MaxStartups 2:30:4 while five tunnels start at once"
port=$(free_port)
start_zoo_sshd startups 127.0.0.1 "$port" - <<<"MaxStartups 2:30:4"
startups=()
for i in 1 2 3 4 5; do
    startups+=("$(password_profile 127.0.0.1 "$port" --local-port "$(free_port)")")
done
"$moletrail" up "${startups[@]}" >/dev/null
all_connected() {
    "$moletrail" status --json | python3 -c '
import json, sys
ids = set(sys.argv[1:])
tunnels = [t for t in json.load(sys.stdin).get("tunnels", []) if (t.get("profile") or {}).get("proxy_id") in ids]
sys.exit(0 if len(tunnels) == len(ids) and all(t["state"] == "connected" for t in tunnels) else 1)
' "${startups[@]}"
}
check "the server drops some of them, and all five come up" wait_until 60 all_connected
expect "five logins" "$(logins "$work/startups.log")" -eq 5
expect_eq "no failed login in fail2ban's normal mode" \
    "$(fail2ban_failures "$work/startups.log" normal)" 0
"$moletrail" down "${startups[@]}" >/dev/null

echo "== sshd behind a port mapping (nftables DNAT 2222 -> 22 in its namespace)"
start_namespace "nft 'add table ip zoo; add chain ip zoo output { type nat hook output priority -100; }; add rule ip zoo output ip daddr 127.0.0.1 tcp dport 2222 dnat to 127.0.0.1:22'"
mapped_ns=$ns
start_zoo_sshd mapped 127.0.0.1 22 "$mapped_ns" </dev/null
nsenter -t "$mapped_ns" -n python3 -m http.server --bind 127.0.0.1 --directory "$work/www" \
    "$WEB_PORT" >"$work/mapped_web.log" 2>&1 &
pids+=("$!")
wait_listening "$WEB_PORT" nsenter -t "$mapped_ns" -n
start_bridge "$mapped_ns" 2222 127.0.0.1
use "$(password_profile 127.0.0.1 "$bridge")"
check "connected" wait_fields "connected " 30 state reason
check "a page from the server's own side comes through" \
    page_through_socks "http://127.0.0.1:$WEB_PORT/"
expect "one login" "$(logins "$work/mapped.log")" -eq 1
check "fail2ban counts nothing" fail2ban_counts_are "$work/mapped.log" 0 0

echo "== a server with no IPv4 at all (sshd on ::1)"
start_namespace "ip addr del 127.0.0.1/8 dev lo"
v6_ns=$ns
start_zoo_sshd v6 "::1" 22 "$v6_ns" </dev/null
nsenter -t "$v6_ns" -n python3 -m http.server --bind ::1 --directory "$work/www" 8080 \
    >"$work/v6_web.log" 2>&1 &
pids+=("$!")
wait_listening 8080 nsenter -t "$v6_ns" -n
start_bridge "$v6_ns" 22 ::1
use "$(password_profile 127.0.0.1 "$bridge")"
check "connected" wait_fields "connected " 30 state reason
check "a page on the server's ::1 comes through" page_through_socks "http://[::1]:8080/"
expect "one login" "$(logins "$work/v6.log")" -eq 1
check "fail2ban counts nothing" fail2ban_counts_are "$work/v6.log" 0 0

# --- Servers that refuse forwarding -----------------------------------------
# A refusal is the server's rule: one login, then the final reason, and
# no attempt after it.
for rule in "AllowTcpForwarding no" "DisableForwarding yes" "PermitOpen none"; do
    echo "== $rule"
    name=refusing-${rule%% *}
    port=$(free_port)
    start_zoo_sshd "$name" 127.0.0.1 "$port" - <<<"$rule"
    use "$(password_profile 127.0.0.1 "$port")"
    check "failed: forwarding-refused, after one login" \
        stays_failed_after_one_login forwarding-refused "$work/$name.log"
    check "the message says what the server refused" \
        bash -c "'$moletrail' status | grep -q 'refuses to open connections through the tunnel (administratively prohibited'"
    check "fail2ban counts nothing" fail2ban_counts_are "$work/$name.log" 0 0
done

echo "== AllowTcpForwarding local, with a remote forward"
port=$(free_port)
start_zoo_sshd local-only 127.0.0.1 "$port" - <<<"AllowTcpForwarding local"
remote_port=$(free_port)
use "$(password_profile 127.0.0.1 "$port" --remote-forward "$remote_port:127.0.0.1:$WEB_PORT")"
check "failed: forwarding-refused, after one login" \
    stays_failed_after_one_login forwarding-refused "$work/local-only.log"
check "the message names the remote port" \
    bash -c "'$moletrail' status | grep -q 'refused the remote forward of its port $remote_port'"
check "fail2ban counts nothing" fail2ban_counts_are "$work/local-only.log" 0 0

echo "== a key limited to one target (permitopen)"
echo "permitopen=\"127.0.0.1:$WEB_PORT\" $(cat "$TEST_KEY.pub")" >"$work/permit_keys"
chmod 644 "$work/permit_keys"
port=$(free_port)
start_zoo_sshd permit 127.0.0.1 "$port" - <<<"AuthorizedKeysFile $work/permit_keys"
use "$(key_profile 127.0.0.1 "$port")"
check "with SOCKS: failed: forwarding-refused" \
    stays_failed_after_one_login forwarding-refused "$work/permit.log"
check "the message names the tunnel-only case" \
    bash -c "'$moletrail' status | grep -q 'add the permitted targets as forwards'"
forward_port=$(free_port)
other_forward=$(free_port):127.0.0.1:$(free_port)
use "$(key_profile 127.0.0.1 "$port" --no-socks --local-forward "$forward_port:127.0.0.1:$WEB_PORT" \
    --local-forward "$other_forward")"
check "its permitted target as a forward: connected" wait_fields "connected " 30 state reason
expect_eq "and the page comes through the forward" \
    "$(curl -s --max-time 10 "http://127.0.0.1:$forward_port/")" "$page_text"
curl -s --max-time 5 "http://127.0.0.1:${other_forward%%:*}/" >/dev/null || true
check "a forward the server does not permit is named once it is used, still connected" \
    wait_until 10 bash -c "'$moletrail' status --json | grep -q '\"state\":\"connected\".*the forward $other_forward (administratively prohibited)'"
check "fail2ban counts nothing" fail2ban_counts_are "$work/permit.log" 0 0

echo "== a remote forward whose port the server still holds after a black hole"
# The server notices a dead session by its own keep-alives (15 s, three
# unanswered); until then its port is held.
start_namespace true
held_ns=$ns
start_zoo_sshd held 127.0.0.1 22 "$held_ns" <<CONFIG
ClientAliveInterval 15
ClientAliveCountMax 3
CONFIG
start_bridge "$held_ns" 22 127.0.0.1
held_port=$(free_port)
use "$(password_profile 127.0.0.1 "$bridge" --remote-forward "$held_port:127.0.0.1:$WEB_PORT")"
remote_page() {
    [ "$(nsenter -t "$held_ns" -n curl -s --max-time 5 "http://127.0.0.1:$held_port/")" = \
        "$page_text" ]
}
check "connected" wait_fields "connected " 30 state reason
check "the server's side reaches the page through the remote forward" remote_page
black_hole="add table inet hole; add chain inet hole input { type filter hook input priority 0; }; add rule inet hole input tcp dport 22 drop; add rule inet hole input tcp sport 22 drop"
held_from=$(log_end)
nsenter -t "$held_ns" -n nft "$black_hole"
check "the black hole is noticed" wait_log "$held_from" "State: waiting" 1 30
sleep 8
nsenter -t "$held_ns" -n nft delete table inet hole
back=$SECONDS
check "after the link is back, connected again within 50 s" wait_fields "connected " 50 state reason
echo "  back after $((SECONDS - back)) s"
check "and never failed on the way" no_log_line "$held_from" "State: failed"
# Whether an attempt falls while the server still holds the port depends on
# when the server's next retransmission meets the client's reset; when one
# does, the wait names the port.
held_lines() { tail -n "+$held_from" "$work/agent.log" | grep -c "(remote-port-held)" || true; }
echo "  $(held_lines) attempts met the held port"
held_unnamed() {
    ! tail -n "+$held_from" "$work/agent.log" | grep "(remote-port-held)" |
        grep -v "holds the remote forward's port $held_port from" >&2
}
check "a wait for the held port names it" held_unnamed
check "the page comes through the remote forward again" remote_page

# --- Servers that want what the profile does not have ------------------------
# Nothing the person could store mends these: the reason says what the
# server wants, and no secret is marked refused. The one close during
# authentication is what fail2ban's aggressive mode counts for any client
# that gives up there, plain ssh included.
echo "== a server that takes keys only, and a password profile"
port=$(free_port)
start_zoo_sshd keys-only 127.0.0.1 "$port" - <<CONFIG
PasswordAuthentication no
KbdInteractiveAuthentication no
CONFIG
use "$(password_profile 127.0.0.1 "$port")"
check "failed: method-refused" stays_failed_after_one_login method-refused "$work/keys-only.log"
check "naming the methods the server takes" \
    bash -c "'$moletrail' status | grep -q 'offers only publickey logins'"
check "fail2ban: nothing in normal mode, the one close in aggressive" \
    fail2ban_counts_are "$work/keys-only.log" 0 1

echo "== a key, then a password (AuthenticationMethods publickey,password)"
port=$(free_port)
start_zoo_sshd key-then-password 127.0.0.1 "$port" - <<<"AuthenticationMethods publickey,password"
key_then_password=$(key_profile 127.0.0.1 "$port")
use "$key_then_password"
check "the key accepted with partial success is no refusal: failed, needs-password" \
    wait_fields "failed needs-password" 30 state reason
check "naming the server's password of a key profile" \
    bash -c "'$moletrail' status | grep -q \"password set --server'\""
check "the server accepted the key" grep -q "^Partial publickey" "$work/key-then-password.log"
printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set "$key_then_password" --server >/dev/null
check "password set --server: connected without a further command" \
    wait_fields "connected " 30 state reason
check "a page comes through" page_through_socks "http://127.0.0.1:$WEB_PORT/"
expect "up asks nothing more: no attempt without the password" \
    "$(logins "$work/key-then-password.log")" -eq 1
check "fail2ban: nothing in normal mode, the one close in aggressive" \
    fail2ban_counts_are "$work/key-then-password.log" 0 1

echo "== a key, then keyboard-interactive (AuthenticationMethods publickey,keyboard-interactive)"
port=$(free_port)
start_zoo_sshd key-then-kbd 127.0.0.1 "$port" - <<<"AuthenticationMethods publickey,keyboard-interactive"
# The server's password given as the profile is added.
key_then_kbd=$(key_profile 127.0.0.1 "$port" --server-password-stdin <<<"$TEST_PASSWORD")
use "$key_then_kbd"
check "the stored server password answers after the key: connected" \
    wait_fields "connected " 30 state reason
expect "the passphrase and the password each went where they belong: one login" \
    "$(logins "$work/key-then-kbd.log")" -eq 1
check "fail2ban counts nothing" fail2ban_counts_are "$work/key-then-kbd.log" 0 0

echo "== a server that does not take the key's type (PubkeyAcceptedAlgorithms)"
port=$(free_port)
start_zoo_sshd no-ed25519 127.0.0.1 "$port" - <<<"PubkeyAcceptedAlgorithms rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp256"
use "$(key_profile 127.0.0.1 "$port")"
check "failed: key-refused" stays_failed_after_one_login key-refused "$work/no-ed25519.log"
check "naming the key's type" bash -c "'$moletrail' status | grep -q 'its type (ED25519)'"
check "no passphrase was marked refused: up tries again" \
    bash -c "'$moletrail' up >/dev/null && sleep 3 && '$moletrail' status --json | grep -q '\"reason\":\"key-refused\"'"
check "fail2ban: nothing in normal mode, one close per attempt in aggressive" \
    fail2ban_counts_are "$work/no-ed25519.log" 0 2

# --- A one-time code after the password --------------------------------------
# pam_oath asks for a TOTP code after pam_unix took the password; the
# server's PAM configuration is its own, in a mount namespace of its own.
echo "== a one-time code after the password (pam_oath)"
stop_agent
otp_key=$(od -An -tx1 -N20 /dev/urandom | tr -d ' \n')
echo "HOTP/T30 $TEST_USER - $otp_key" >"$work/users.oath"
chmod 600 "$work/users.oath"
cat >"$work/pam-otp" <<PAM
auth [success=1 default=ignore] pam_unix.so
auth requisite pam_deny.so
auth required pam_oath.so usersfile=$work/users.oath window=4 digits=6
account required pam_permit.so
session required pam_permit.so
PAM
otp_port=$(free_port)
{
    echo "AuthenticationMethods keyboard-interactive"
    grep -vE "^(Port|ListenAddress) " "$work/sshd/config"
    echo "Port $otp_port"
    echo "ListenAddress 127.0.0.1"
} >"$work/otp.config"
unshare -m sh -c "mount --bind '$work/pam-otp' /etc/pam.d/sshd &&
    exec /usr/sbin/sshd -D -e -f '$work/otp.config'" 2>"$work/otp.log" &
otp_sshd=$!
pids+=("$otp_sshd")
wait_until 10 grep -q "^Server listening on" "$work/otp.log"
# The code of the current 30 s step, or of the next one: the server takes
# each code once.
code_now() { oathtool --totp "$otp_key"; }
code_next() { oathtool --totp --now="$(date -u -d '+30 sec' '+%Y-%m-%d %H:%M:%S UTC')" "$otp_key"; }
otp_from=$(log_end)
otp=$(password_profile 127.0.0.1 "$otp_port")
use "$otp"
start_agent DISPLAY="$MOLETRAIL_TEST_DISPLAY"
check "the stored password answers, then the tunnel waits for the code" \
    wait_fields "connecting one-time code" 30 state waiting_for
check "the dialog shows the server's own question" \
    grep -q "waiting for the one-time code in a dialog" "$work/agent.log"
check "the code typed in the dialog" answer_dialog "$(code_now)"
check "connects" wait_fields "connected " 30 state reason
check "and a page comes through" page_through_socks "http://127.0.0.1:$WEB_PORT/"
for monitor in $(pgrep -P "$otp_sshd"); do
    kill "$monitor" 2>/dev/null || true
done
check "after a drop, the reconnect waits for a new code" \
    wait_fields "connecting one-time code" 30 state waiting_for
check "a new code typed" answer_dialog "$(code_next)"
check "connects again" wait_fields "connected " 30 state reason
expect "two logins" "$(logins "$work/otp.log")" -eq 2
check "the stored password was never taken for refused" \
    no_log_line "$otp_from" "State: failed|authentication"
check "fail2ban counts nothing" fail2ban_counts_are "$work/otp.log" 0 0
stop_agent
start_agent
check "without a display: failed, needs-code" wait_fields "failed needs-code" 30 state reason
"$moletrail" up >/dev/null
sleep 2
expect "up starts no attempt that can only fail: still one more login" \
    "$(logins "$work/otp.log")" -eq 2
check "fail2ban: nothing in normal mode, the one close in aggressive" \
    fail2ban_counts_are "$work/otp.log" 0 1

# A display that comes later (its socket appears under a free number): the
# login that waited for one is tried again, and the dialog asks for the code.
stop_agent
for number in $(seq 90 99); do
    [ -e "/tmp/.X11-unix/X$number" ] || grep -q "@/tmp/.X11-unix/X$number\$" /proc/net/unix || break
done
start_agent DISPLAY=":$number"
check "a display that does not answer yet: failed, needs-code" \
    wait_fields "failed needs-code" 30 state reason
late_display=/tmp/.X11-unix/X$number
e2e_on_exit "rm -f $late_display"
ln -s "/tmp/.X11-unix/X${MOLETRAIL_TEST_DISPLAY#:}" "$late_display"
check "once it answers, the login is tried again and waits for the code" \
    wait_fields "connecting one-time code" 30 state waiting_for

e2e_end
