# shellcheck shell=bash disable=SC2154  # $work: the script's
# The test sshd of scripts/lib/test-sshd.sh going away and coming back
# while a test runs. Needs $work, the directory start_test_sshd was given.

# The processes sshd forked for its connections: each connection's monitor
# and the process under it that talks to the client.
session_processes() {
    local monitor
    for monitor in $(pgrep -P "$SSHD_PID"); do
        echo "$monitor"
        pgrep -P "$monitor" || true
    done
}

# The server side of every connection ends, as when the server drops them.
end_sessions() {
    local sessions
    mapfile -t sessions < <(session_processes)
    [ "${#sessions[@]}" -eq 0 ] || kill "${sessions[@]}" 2>/dev/null || true
}

# sshd stops listening; the sessions it serves stay unless ended too.
end_sshd() {
    kill "$SSHD_PID" 2>/dev/null || true
    wait "$SSHD_PID" 2>/dev/null || true
}

# sshd starts again on its port, with its configuration as it is now.
start_sshd_again() {
    /usr/sbin/sshd -D -e -f "$work/sshd/config" 2>>"$work/sshd/log" &
    SSHD_PID=$!
    wait_port "$SSHD_PORT"
}

# The line number where the next line of sshd's log will stand.
sshd_log_end() { echo $(($(wc -l <"$work/sshd/log") + 1)); }
