#!/usr/bin/env bash
# How fast moletrail-agent brings the tunnel back, and what it costs while
# idle, measured against a throwaway sshd on 127.0.0.1:
#   1. the server returns while the agent waits: the time from sshd
#      accepting again to a page fetched through the SOCKS port, against the
#      wait that was pending then (goal: at most the pending wait + 1.5 s);
#   2. the same, with a wake-up (what a network change or a resume sends)
#      right after the server returns (goal: at most 1.5 s);
#   3. CPU time of the agent over 60 s of an idle connection (goal: well
#      under 0.1 s).
#   bench/agent_recovery.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
moletrail=$build/bin/moletrail agent=$build/bin/moletrail-agent
. scripts/lib/test-sshd.sh
. scripts/lib/ports.sh
. scripts/lib/test-env.sh

work=$(mktemp -d)
agent_pid= WEB_PID=
cleanup() {
    [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
    [ -n "$WEB_PID" ] && kill "$WEB_PID" 2>/dev/null
    stop_test_sshd
    rm -rf "$work"
}
trap cleanup EXIT
use_private_home "$work"
start_test_sshd "$work"
start_test_web_server "$work" ok
socks_port=$(free_port)
"$moletrail" settings --local-port "$socks_port" --notifications off >/dev/null
if [ -n "$TEST_PASSWORD" ]; then
    "$moletrail" profile add --host 127.0.0.1 --port "$SSHD_PORT" --user "$TEST_USER" >/dev/null
    printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set >/dev/null
else
    "$moletrail" profile add --host 127.0.0.1 --port "$SSHD_PORT" --user "$TEST_USER" --key "$TEST_KEY" >/dev/null
    printf '%s\n' "$TEST_KEY_PASSPHRASE" | "$moletrail" password set >/dev/null
fi

now() { date +%s.%N; }
status_field() { "$moletrail" status --json | python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])"; }
wait_connected() {
    for _ in $(seq 600); do
        [ "$(status_field state)" = connected ] && return 0
        sleep 0.1
    done
    echo "the agent did not connect" >&2
    return 1
}
fetch_until_ok() {
    until curl -s --max-time 2 --socks5-hostname "127.0.0.1:$socks_port" \
        "http://127.0.0.1:$WEB_PORT/" >/dev/null 2>&1; do
        sleep 0.05
    done
}
server_away() {  # SECONDS: stop sshd and its sessions, let the waits grow
    kill $(pgrep -P "$SSHD_PID") "$SSHD_PID" 2>/dev/null || true
    wait "$SSHD_PID" 2>/dev/null || true
    sleep "$1"
}
server_back() {
    /usr/sbin/sshd -D -e -f "$work/sshd/config" 2>>"$work/sshd/log" &
    SSHD_PID=$!
    until (exec 3<>"/dev/tcp/127.0.0.1/$SSHD_PORT") 2>/dev/null; do sleep 0.005; done
}
seconds_until() {  # ISO_TIME FROM: seconds from FROM (epoch seconds) to ISO_TIME
    python3 -c "import datetime,sys; n=datetime.datetime.fromisoformat(sys.argv[1].replace('Z','+00:00')).timestamp(); print(f'{max(0.0, n - float(sys.argv[2])):.3f}')" "$1" "$2"
}

"$agent" 2>"$work/agent.log" &
agent_pid=$!
wait_connected

echo "== recovery when the server returns during a wait"
for away in 3 7 12; do
    server_away "$away"
    next=$(status_field next_retry)
    server_back
    back=$(now)
    fetch_until_ok
    took=$(python3 -c "print(f'{$(now) - $back:.3f}')")
    pending=$(seconds_until "$next" "$back")
    python3 -c "
took, pending = $took, $pending
print(f'server away {$away:>2} s: pending wait {pending:6.3f} s, page after {took:6.3f} s, '
      f'beyond the wait {took - pending:+.3f} s (goal <= +1.5 s)')"
    wait_connected
done

echo "== recovery with a wake-up right after the server returns"
for away in 7 12; do
    server_away "$away"
    next=$(status_field next_retry)
    server_back
    back=$(now)
    python3 - "$XDG_RUNTIME_DIR/moletrail/control.sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b'{"command":"wake"}\n')
s.recv(65536)
PY
    fetch_until_ok
    took=$(python3 -c "print(f'{$(now) - $back:.3f}')")
    pending=$(seconds_until "$next" "$back")
    echo "server away $away s: pending wait $pending s, page after $took s with the wake-up (goal <= 1.5 s)"
    wait_connected
done

echo "== CPU time of the agent over 60 s of an idle connection"
ticks=$(getconf CLK_TCK)
cpu() { awk '{ print $14 + $15 }' "/proc/$agent_pid/stat"; }
before=$(cpu)
sleep 60
after=$(cpu)
python3 -c "print(f'{($after - $before) / $ticks:.3f} s of CPU in 60 s (goal well under 0.1 s)')"
