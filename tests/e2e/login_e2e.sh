#!/usr/bin/env bash
# The server sees a failed login only when the person typed a wrong
# password: the main application against a real sshd with PAM, with the
# failed logins counted in sshd's own log. No secret and nothing to ask on;
# a wrong stored password through drops of the server side, on a server
# that asks by keyboard-interactive and on one that takes passwords alone;
# a wrong stored password with a display, cancelled and asked for again; a
# dialog cancelled, a dialog whose attempt is stopped, a typed answer kept
# only once accepted (a refused one cancelled at the next question is not);
# seals by other programs while a slow login is in progress.
#   login_e2e.sh BUILD_DIR
# shellcheck disable=SC2317  # functions run through check and wait_until
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/begin.sh
. "$(dirname "$0")/lib/begin.sh"
e2e_begin --root --needs MOLETRAIL_TEST_DISPLAY "needs scripts/with-test-services" --build "$1" --sshd
askpass=$bin/askpass-helper
e2e_log "agent log" "$work/agent.log" 40

"$moletrail" settings --local-port "$(free_port)" --notifications off >/dev/null
id=$("$moletrail" profile add --host 127.0.0.1 --port "$SSHD_PORT" --user "$TEST_USER")
"$moletrail" profile use "$id" >/dev/null

# Failed logins sshd logged since the test began: every password or
# keyboard-interactive answer it refused, empty ones included.
# fail2ban's own sshd filter is the judge: what it counts in its normal mode.
failed_logins() { fail2ban_failures "$work/sshd/log" normal; }
askpass_count() { count_ours "$askpass"; }
no_askpass_within() {  # TENTHS
    for _ in $(seq "$1"); do
        [ "$(askpass_count)" -eq 0 ] && return 0
        sleep 0.1
    done
    return 1
}
no_dialog() { [ -z "$(dialog_window "$1")" ]; }  # SECONDS
message_says() { status_fields message | grep -qF -- "$1"; }  # TEXT
# Starts the test sshd again with KEYWORD set to VALUE in its configuration.
restart_sshd() {  # KEYWORD VALUE
    sed -i "s/^$1 .*/$1 $2/" "$work/sshd/config"
    end_sshd
    start_sshd_again
}

echo "== no stored password and nothing to ask on"
start_agent
check "up: failed: needs-password" wait_fields "failed needs-password" 20 state reason
check "the message names 'moletrail password set'" \
    bash -c "'$moletrail' status | grep -q 'moletrail password set'"
expect "no failed login at the server" "$(failed_logins)" -eq 0
check "ssh never logged in" bash -c "! grep -qE 'Postponed|Failed|Accepted' '$work/sshd/log'"
printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set >/dev/null
check "password set: connected without a further command" wait_fields "connected " 20 state reason

# ssh answers a server that asks by keyboard-interactive and one that takes
# the password method alone (Debian's own sshd) on different paths.
for method in keyboard-interactive password; do
    echo "== a wrong stored password through three drops of the server side (by $method)"
    if [ "$method" = password ]; then
        stop_agent
        restart_sshd KbdInteractiveAuthentication no
        printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set >/dev/null
        : >"$work/sshd/log"
        start_agent
        check "by password alone: connected" wait_fields "connected " 20 state reason
    fi
    printf 'wrong-%s\n' "$RANDOM" | "$moletrail" password set >/dev/null
    for _ in 1 2 3; do
        for monitor in $(pgrep -P "$SSHD_PID"); do kill "$monitor" 2>/dev/null || true; done
        sleep 1
        "$moletrail" up >/dev/null
        sleep 1
    done
    check "failed: authentication" wait_fields "failed authentication" 20 state reason
    expect "at most one failed login for the stored password" "$(failed_logins)" -le 1
    "$moletrail" up >/dev/null
    check "up again sends it no more: failed: authentication" \
        wait_fields "failed authentication" 20 state reason
    "$moletrail" up >/dev/null
    check "nor a second up" wait_fields "failed authentication" 20 state reason
    expect "still at most one failed login" "$(failed_logins)" -le 1
    check "by $method, as the server asked" \
        grep -qE "Failed $method(/pam)? for $TEST_USER" "$work/sshd/log"
    stop_agent
    : >"$work/sshd/log"
done
restart_sshd KbdInteractiveAuthentication yes

echo "== the right password refused while the account is locked, then stored again"
printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set >/dev/null
# sshd refuses every password of a user it denies, as of a locked account.
echo "DenyUsers $TEST_USER" >>"$work/sshd/config"
restart_sshd KbdInteractiveAuthentication yes
start_agent
check "locked: failed: authentication" wait_fields "failed authentication" 20 state reason
locked_failures=$(failed_logins)
expect "the password was sent: failed logins" "$locked_failures" -ge 1
sed -i '/^DenyUsers /d' "$work/sshd/config"
restart_sshd KbdInteractiveAuthentication yes
"$moletrail" up >/dev/null
check "unlocked, up alone sends it no more" wait_fields "failed authentication" 20 state reason
printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set >/dev/null
check "the same password stored again: connected" wait_fields "connected " 20 state reason
expect "and nothing failed since the lock" "$(failed_logins)" -eq "$locked_failures"
stop_agent
: >"$work/sshd/log"

echo "== a wrong stored password with a display"
printf 'wrong-shown-%s\n' "$RANDOM" | "$moletrail" password set >/dev/null
start_agent DISPLAY="$MOLETRAIL_TEST_DISPLAY"
check "the server refuses the stored one, and the dialog asks" wait_fields password 30 waiting_for
check "Cancel" cancel_dialog 20
check "gives failed: cancelled" wait_fields "failed cancelled" 20 state reason
check "saying that the server refused the stored password" \
    message_says "cancelled after the server refused the stored password"
for again in 1 2; do
    "$moletrail" up >/dev/null
    check "up ($again) asks at once" wait_fields password 30 waiting_for
    check "Cancel" cancel_dialog 20
    check "failed: cancelled" wait_fields "failed cancelled" 20 state reason
done
check "this time nothing was sent" message_says "cancelled; nothing was sent to the server"
expect "the stored password was sent once: one failed login" "$(failed_logins)" -eq 1
stop_agent
: >"$work/sshd/log"

echo "== the dialog"
"$moletrail" password delete >/dev/null
start_agent DISPLAY="$MOLETRAIL_TEST_DISPLAY"
check "waiting for the person is a state: connecting, waiting_for password" \
    wait_fields password 30 waiting_for
check "in words too" bash -c "'$moletrail' status | grep -q 'waiting for your password'"
check "one Cancel" cancel_dialog 20
check "gives failed: cancelled" wait_fields "failed cancelled" 20 state reason
expect "and no failed login" "$(failed_logins)" -eq 0
# The connection ends during authentication: fail2ban's aggressive mode
# counts that close once, as it counts Ctrl-C at ssh's own prompt.
check "fail2ban: nothing in normal mode, the Cancel's close once in aggressive" \
    fail2ban_counts_are "$work/sshd/log" 0 1

"$moletrail" up >/dev/null
check "up asks again" wait_fields password 30 waiting_for
expect "askpass-helper runs while the dialog is open" "$(askpass_count)" -ge 1
"$moletrail" down >/dev/null
check "down while the dialog is open: askpass-helper ends within 5 s" no_askpass_within 50
check "and its dialog closes" no_dialog 2
expect "still no failed login" "$(failed_logins)" -eq 0

from=$(log_end)
"$moletrail" up >/dev/null
check "a wrong password typed with Remember" answer_dialog "typed-wrong-$RANDOM" tick
check "is refused and asked again" wait_fields password 30 waiting_for
check "Cancel at the second question" cancel_dialog 20
check "gives failed: cancelled" wait_fields "failed cancelled" 20 state reason
check "saying that the typed answer was sent" \
    message_says "cancelled after an earlier answer of this attempt was sent to the server"
"$moletrail" up >/dev/null
check "up asks again" wait_fields password 30 waiting_for
expect "the refused typed password was not kept: one failed login" "$(failed_logins)" -eq 1
check "nor said to be stored" no_log_line "$from" "accepted is stored"
"$moletrail" down >/dev/null
check "down" wait_state stopped 10
: >"$work/sshd/log"

"$moletrail" up >/dev/null
check "a wrong password typed with Remember" answer_dialog "typed-wrong-$RANDOM" tick
check "is refused and asked again" wait_fields password 30 waiting_for
expect "the person's own wrong password is the one failed login" "$(failed_logins)" -eq 1
check "the right one typed with Remember" answer_dialog "$TEST_PASSWORD" tick
check "connects" wait_fields "connected " 30 state reason
"$moletrail" reconnect >/dev/null
check "the accepted one was stored: reconnect asks nothing" wait_fields "connected " 30 state reason
check "no dialog came" no_dialog 1
expect "one failed login in all" "$(failed_logins)" -eq 1
stop_agent
: >"$work/sshd/log"

echo "== seals by other programs during a slow login"
relay_port=$(free_port)
python3 "$here/lib/slow_relay.py" "$relay_port" "$SSHD_PORT" 0.3 >"$work/relay.out" &
pids+=("$!")
wait_port "$relay_port"
slow=$("$moletrail" profile add --host 127.0.0.1 --port "$relay_port" --user "$TEST_USER")
"$moletrail" profile use "$slow" >/dev/null
printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set >/dev/null
start_agent
for _ in $(seq 40); do "$moletrail" seal >/dev/null; sleep 0.1; done &
sealer=$!
check "the login succeeds" wait_fields "connected " 60 state reason
wait "$sealer" || true
expect "with no failed or empty login" "$(failed_logins)" -eq 0
stop_agent

e2e_end
