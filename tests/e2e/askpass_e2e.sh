#!/usr/bin/env bash
# askpass-helper answering a real ssh that logs in to a real sshd.
#   askpass_e2e.sh KEYCHAIN ASKPASS_HELPER E2E_TOOL [DISPLAY]
#     KEYCHAIN: file | secret-service
#     DISPLAY:  x11 (Xvfb, answered with xdotool; the default) | wayland
#               (headless weston, answered through the accessibility interface)
# shellcheck disable=SC2317  # functions run through check and wait_until
set -euo pipefail
keychain=$1 askpass=$2 tool=$3 display=${4:-x11}
# shellcheck source-path=SCRIPTDIR source=lib/begin.sh
. "$(dirname "$0")/lib/begin.sh"
e2e_begin --root --needs MOLETRAIL_TEST_SERVICES "run through scripts/with-test-services (keyring and display)" \
    --keep-bus --sshd
e2e_log "ssh log (last run)" "$work/ssh.log" 30
ssh_pid=
# shellcheck disable=SC2016  # read when the script ends
e2e_on_exit '[ -z "$ssh_pid" ] || kill "$ssh_pid"'
[ "$keychain" = file ] || export MOLETRAIL_KEYCHAIN=secret-service
host=127.0.0.1
display_env=(DISPLAY="$MOLETRAIL_TEST_DISPLAY")
if [ "$display" = wayland ]; then
    # shellcheck source-path=SCRIPTDIR source=lib/wayland.sh
    . "$here/lib/wayland.sh"  # its answer_dialog and cancel_dialog replace the X11 ones
    e2e_on_exit stop_wayland
    start_wayland "$work"
    read -r -a display_env <<<"$(wayland_env)"
fi

# Starts ssh the way the main application does, in the background, with no
# terminal; its standard output goes to $work/out.
start_ssh() {  # AUTH [KEY_PATH]
    local args sealed
    mapfile -t args < <("$tool" args "$host" "$SSHD_PORT" "$TEST_USER" "$@")
    sealed=$("$tool" seal "$host" "$SSHD_PORT" "$TEST_USER" "$@")
    # The party that starts ssh removes the askpass lock file first.
    rm -f "$HOME/.moletrail_askpass_lock"
    setsid env "${display_env[@]}" SSH_ASKPASS="$askpass" SSH_ASKPASS_REQUIRE=force \
        MOLETRAIL_SERVER_INFO="$sealed" MOLETRAIL_USER_HOME="$HOME" \
        ssh "${args[@]}" -p "$SSHD_PORT" "$TEST_USER@$host" echo LOGGED-IN \
        </dev/null >"$work/out" 2>"$work/ssh.log" &
    ssh_pid=$!
}

# Waits for ssh (a minute at most: then it is stopped and counts as failed).
finish_ssh() {
    local status=0
    timeout 60 tail --pid="$ssh_pid" -f /dev/null || kill "$ssh_pid" 2>/dev/null
    wait "$ssh_pid" || status=$?
    ssh_pid=
    return $status
}

logged_in() { grep -qx LOGGED-IN "$work/out"; }
lock_exists() { [ -e "$HOME/.moletrail_askpass_lock" ]; }
stored_password_is() { [ "$("$tool" get-password "$host" "$SSHD_PORT" "$TEST_USER")" = "$1" ]; }

# 1. The stored password logs in, and the lock file is left behind.
"$tool" set-password "$host" "$SSHD_PORT" "$TEST_USER" "$TEST_PASSWORD"
start_ssh 0
finish_ssh || true
check "stored password logs in" logged_in
check "lock file exists after the stored password was handed out" lock_exists

# 2. A wrong stored password: the second question goes to the dialog, where
#    the right password is typed and the box ticked.
"$tool" set-password "$host" "$SSHD_PORT" "$TEST_USER" "wrong-$RANDOM"
start_ssh 0
check "dialog appears after the stored password was refused and takes the answer" \
    answer_dialog "$TEST_PASSWORD" tick
finish_ssh || true
check "password typed in the dialog logs in" logged_in
check "the ticked box stored the typed password" stored_password_is "$TEST_PASSWORD"

# 3. A key profile: a passphrase-protected key at its imported place, with
#    its passphrase stored.
key_copy=$("$tool" imported-key-path "$TEST_KEY")
install -m 600 "$TEST_KEY" "$key_copy"
"$tool" set-passphrase "$TEST_KEY" "$TEST_KEY_PASSPHRASE"
start_ssh 1 "$TEST_KEY"
finish_ssh || true
check "stored key passphrase logs in" logged_in

# 4. "Cancel": no answer, ssh gives up, and nothing is stored.
wrong="wrong-$RANDOM"
"$tool" set-password "$host" "$SSHD_PORT" "$TEST_USER" "$wrong"
start_ssh 0
cancelled=0
for _ in $(seq 6); do
    kill -0 "$ssh_pid" 2>/dev/null || break
    if cancel_dialog; then cancelled=$((cancelled + 1)); fi
done
status=0
finish_ssh || status=$?
expect "the dialog was cancelled" "$cancelled" -ge 1
expect "ssh gave up" "$status" -ne 0
check "no login after Cancel" bash -c "! grep -qx LOGGED-IN '$work/out'"
check "nothing stored after Cancel" stored_password_is "$wrong"

e2e_end
