# A throwaway sshd on 127.0.0.1 for the demo and the end-to-end tests.
#   start_test_sshd DIR   sets SSHD_PORT SSHD_PID TEST_USER TEST_PASSWORD
#                         TEST_KEY TEST_KEY_PASSPHRASE
#   stop_test_sshd
# As root it makes a test user (moletrail-e2e, or $MOLETRAIL_TEST_USER for a
# run beside another) who logs in with a password (through PAM) or with a
# passphrase-protected key. As an ordinary user it serves that user
# alone, with the key only (TEST_PASSWORD stays empty): sshd cannot check
# passwords without root.

start_test_sshd() {
    local dir=$1 pam=no
    mkdir -p "$dir/sshd"
    chmod 755 "$dir" "$dir/sshd"
    TEST_KEY_PASSPHRASE="key phrase $RANDOM"
    TEST_KEY=$dir/sshd/id_ed25519
    TEST_PASSWORD=
    if [ "$(id -u)" -eq 0 ]; then
        mkdir -p /run/sshd
        TEST_USER=${MOLETRAIL_TEST_USER:-moletrail-e2e}
        TEST_PASSWORD="pw-$RANDOM-$RANDOM"
        if ! id "$TEST_USER" >/dev/null 2>&1; then
            useradd --no-create-home --home-dir /nonexistent --shell /bin/sh "$TEST_USER"
        fi
        echo "$TEST_USER:$TEST_PASSWORD" | chpasswd
        pam=yes
    else
        TEST_USER=$(id -un)
    fi
    ssh-keygen -q -t ed25519 -N '' -f "$dir/sshd/host_key"
    ssh-keygen -q -t ed25519 -N "$TEST_KEY_PASSPHRASE" -C e2e -f "$TEST_KEY"
    cp "$TEST_KEY.pub" "$dir/sshd/authorized_keys"
    chmod 644 "$dir/sshd/authorized_keys"

    local attempt
    for attempt in 1 2 3 4 5; do
        SSHD_PORT=$((20000 + RANDOM % 30000))
        cat >"$dir/sshd/config" <<CONFIG
Port $SSHD_PORT
ListenAddress 127.0.0.1
HostKey $dir/sshd/host_key
PidFile none
StrictModes no
UsePAM $pam
KbdInteractiveAuthentication $pam
PasswordAuthentication $pam
PubkeyAuthentication yes
AuthorizedKeysFile $dir/sshd/authorized_keys
AllowUsers $TEST_USER
AllowTcpForwarding yes
MaxAuthTries 6
LogLevel VERBOSE
CONFIG
        /usr/sbin/sshd -D -e -f "$dir/sshd/config" 2>>"$dir/sshd/log" &
        SSHD_PID=$!
        local i
        for i in $(seq 50); do
            if (exec 3<>"/dev/tcp/127.0.0.1/$SSHD_PORT") 2>/dev/null; then
                return 0
            fi
            kill -0 "$SSHD_PID" 2>/dev/null || break
            sleep 0.1
        done
        kill "$SSHD_PID" 2>/dev/null || true
        wait "$SSHD_PID" 2>/dev/null || true
    done
    echo "sshd did not start; its log:" >&2
    cat "$dir/sshd/log" >&2
    return 1
}

# Stops sshd and the session processes it forked for the test user.
stop_test_sshd() {
    [ -n "${SSHD_PID:-}" ] || return 0
    local children
    children=$(pgrep -P "$SSHD_PID" 2>/dev/null || true)
    kill $children "$SSHD_PID" 2>/dev/null || true
    wait "$SSHD_PID" 2>/dev/null || true
    SSHD_PID=
}
