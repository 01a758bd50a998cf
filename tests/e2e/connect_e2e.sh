#!/usr/bin/env bash
# `moletrail connect` end to end: real sshd, ssh, proxies (microsocks,
# tinyproxy), keyring file, and the dialog under Xvfb.
#   connect_e2e.sh MOLETRAIL ASKPASS_HELPER
# shellcheck disable=SC2317  # functions run through check and wait_until
set -euo pipefail
moletrail=$1 askpass=$2
# shellcheck source-path=SCRIPTDIR source=lib/begin.sh
. "$(dirname "$0")/lib/begin.sh"
e2e_begin --root --needs MOLETRAIL_TEST_SERVICES "run through scripts/with-test-services (display)" \
    --keep-bus --sshd
e2e_log "last connect output" "$work/connect.out"
e2e_log "ssh log" "$XDG_STATE_HOME/moletrail/ssh.log" 20

# An askpass wrapper that records every question it is asked.
cat >"$work/recording-askpass" <<WRAPPER
#!/bin/sh
printf '%s\n' "\$1" >>"$work/questions"
exec "$askpass" "\$@"
WRAPPER
chmod +x "$work/recording-askpass"
e2e_web "page-$RANDOM"

use_new_profile() {  # moletrail profile add options...
    local id
    id=$("$moletrail" profile add --host 127.0.0.1 --port "$SSHD_PORT" --user "$TEST_USER" "$@")
    "$moletrail" profile use "$id" >/dev/null
}

# Password and key profiles.
use_new_profile
printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set >/dev/null
check "password profile: page through the SOCKS port" page_through_connect
check "the host key's fingerprint is kept in the profile" bash -c \
    "'$moletrail' profile list --json | grep -q '\"fingerprint\": \"SHA256:'"

# Ctrl-C in a terminal reaches moletrail and ssh alike (one process group):
# a stop the user asked for ends cleanly whichever sees it first.
ctrl_c() {
    local socks_port pid status=0
    socks_port=$(free_port)
    setsid "$moletrail" connect --port "$socks_port" >"$work/ctrlc.out" 2>&1 &
    pid=$!
    for _ in $(seq 300); do grep -q ready "$work/ctrlc.out" && break; sleep 0.1; done
    kill -INT -- "-$pid"
    wait "$pid" || status=$?
    [ "$status" = 0 ] && grep -qx disconnected "$work/ctrlc.out"
}
check "Ctrl-C to the whole process group: disconnected, status 0" ctrl_c
# moletrail killed outright: its ssh ends with it and frees the port.
killed() {
    local socks_port pid
    socks_port=$(free_port)
    "$moletrail" connect --port "$socks_port" >"$work/killed.out" 2>&1 &
    pid=$!
    for _ in $(seq 300); do grep -q ready "$work/killed.out" && break; sleep 0.1; done
    grep -q ready "$work/killed.out" || return 1
    kill -9 "$pid"
    wait "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
        (exec 3<>"/dev/tcp/127.0.0.1/$socks_port") 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}
check "kill -9 of connect ends its ssh too" killed

# The server's host key changes: the connection fails before any secret is
# sent (askpass-helper is never asked), and says why; forget-host-key
# accepts the new key.
change_host_key() {
    end_sshd
    rm -f "$work/sshd/host_key" "$work/sshd/host_key.pub"
    ssh-keygen -q -t ed25519 -N '' -f "$work/sshd/host_key"
    start_sshd_again
    : >"$work/questions"
}
# connect with the recording askpass; true when it exits with status 1
# and says the host key changed.
refused_for_changed_key() {
    local status=0
    MOLETRAIL_ASKPASS="$work/recording-askpass" "$moletrail" connect --port "$(free_port)" \
        >"$work/changed.out" 2>&1 || status=$?
    [ "$status" -eq 1 ] && grep -q "host key has changed" "$work/changed.out"
}
change_host_key
check "a changed host key fails the connection, with status 1 and the reason" refused_for_changed_key
check "before askpass-helper was asked anything" test ! -s "$work/questions"
"$moletrail" profile forget-host-key >/dev/null
check "after forget-host-key the new key is accepted" page_through_connect
use_new_profile --key "$TEST_KEY"
printf '%s\n' "$TEST_KEY_PASSPHRASE" | "$moletrail" password set >/dev/null
check "key profile: page through the SOCKS port" page_through_connect
# A key profile meets a changed host key the same way: ssh stops before it
# offers the key, so the passphrase is never asked for.
change_host_key
check "key profile: a changed host key fails the connection" refused_for_changed_key
check "key profile: the passphrase was not asked for" test ! -s "$work/questions"
"$moletrail" profile forget-host-key >/dev/null
check "key profile: after forget-host-key the new key is accepted" page_through_connect

# A SOCKS5 proxy with a user name and password in front of the server.
# Starts a relay on a free port, with another port when the one chosen was
# taken meanwhile; says why and ends the test when none listens.
# Sets $relay_port. The command's words may use $relay_port.
start_relay() {  # NAME LOG COMMAND...
    local name=$1 log=$2
    shift 2
    for _ in 1 2 3; do
        relay_port=$(free_port)
        eval "$* >'$log' 2>&1 &"
        pids+=("$!")
        wait_port "$relay_port" && return 0
        kill "${pids[-1]}" 2>/dev/null || true
    done
    echo "FAILED: $name does not listen; its output:"
    cat "$log"
    exit 1
}

# A new profile in use behind the relay of TYPE on PORT, which it logs in
# to; the server's password stored.
use_relay_profile() {  # TYPE PORT
    printf 'proxypass\n' | use_new_profile --proxy "$1" --proxy-host 127.0.0.1 \
        --proxy-port "$2" --proxy-user proxyuser --proxy-password-stdin
    printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set >/dev/null
}

# shellcheck disable=SC2016  # expanded by start_relay
start_relay microsocks "$work/microsocks.log" \
    'microsocks -i 127.0.0.1 -p "$relay_port" -u proxyuser -P proxypass'
socks_proxy=$relay_port
use_relay_profile socks5 "$socks_proxy"
check "SOCKS5 relay flags" bash -c "'$moletrail' ssh-args | grep -q -- '-d -w 8 -5 -S 127.0.0.1:$socks_proxy %h %p'"
check "through a SOCKS5 proxy with authentication" page_through_connect

# An HTTP proxy with basic authentication.
tinyproxy_conf() {  # PORT
    cat >"$work/tinyproxy.conf" <<CONF
User nobody
Group nogroup
Port $1
Listen 127.0.0.1
Timeout 60
Allow 127.0.0.1
BasicAuth proxyuser proxypass
MaxClients 10
CONF
}
# shellcheck disable=SC2016  # expanded by start_relay
start_relay tinyproxy "$work/tinyproxy.log" \
    'tinyproxy_conf "$relay_port"; tinyproxy -d -c "$work/tinyproxy.conf"'
http_proxy=$relay_port
use_relay_profile http "$http_proxy"
check "HTTP relay flags" bash -c "'$moletrail' ssh-args | grep -q -- '-d -w 8 -H 127.0.0.1:$http_proxy %h %p'"
check "through an HTTP proxy with basic authentication" page_through_connect

# The relay must never obtain the SSH password: a proxy that wants a
# password the profile does not hold, a display set (so the relay would ask
# SSH_ASKPASS), and an askpass wrapper that records every question.
use_new_profile --proxy socks5 --proxy-host 127.0.0.1 --proxy-port "$socks_proxy" --proxy-user proxyuser
printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set >/dev/null
: >"$work/questions"
page_through_connect MOLETRAIL_ASKPASS="$work/recording-askpass" DISPLAY="$MOLETRAIL_TEST_DISPLAY" || true
check "the relay asked askpass nothing" bash -c "! grep -qiE 'socks|proxy' '$work/questions'"
check "no SSH password was asked for through a refused proxy" test ! -s "$work/questions"

# A wrong stored password, then the dialog. Each dialog that comes is
# answered: under load a keystroke can be lost on the way to the dialog,
# which then asks again, as it would a person who mistyped.
use_new_profile
"$moletrail" password set <<<"wrong-$RANDOM" >/dev/null
(for _ in 1 2 3; do answer_dialog "$TEST_PASSWORD" || break; done) &
typist=$!
check "a wrong stored password, then the right one typed in the dialog" \
    page_through_connect DISPLAY="$MOLETRAIL_TEST_DISPLAY"
kill "$typist" 2>/dev/null || true
wait "$typist" 2>/dev/null || true

# Seal in one process, unseal in another; a rewritten lock file stops it.
sealed=$("$moletrail" seal)
check "unseal in another process" bash -c \
    "MOLETRAIL_SERVER_INFO='$sealed' MOLETRAIL_USER_HOME='$HOME' '$moletrail' unseal | grep -qx 'ssh_host=127.0.0.1'"
touch "$HOME/.moletrail_decrypt_lock"
check "unseal fails after the lock file changed" bash -c \
    "! MOLETRAIL_SERVER_INFO='$sealed' MOLETRAIL_USER_HOME='$HOME' '$moletrail' unseal 2>/dev/null"

# Failures are one clear line.
check "a taken port is refused" bash -c \
    "'$moletrail' connect --port $WEB_PORT 2>&1 | grep -q 'is in use'"
closed=$("$moletrail" profile add --host 127.0.0.1 --port "$(free_port)" --user nobody-here)
"$moletrail" profile use "$closed" >/dev/null
# Stored: without a secret and nothing to ask on, ssh is not started at all.
printf 'x\n' | "$moletrail" password set >/dev/null
check "ssh's reason when the server does not answer, with status 1" bash -c \
    "'$moletrail' connect --port $(free_port) >'$work/refused.out' 2>&1; test \$? -eq 1 &&
     grep -q 'Connection refused' '$work/refused.out'"

e2e_end
