#!/usr/bin/env bash
# How the main application answers and recovers under load, against a
# throwaway sshd on 127.0.0.1:
#   1. ten tunnels, and every server session killed at once: the seconds
#      until all ten are connected again, each one's first attempt after
#      the kill, and the preference file's openings per attempt meanwhile
#      (counted with strace; goal: none);
#   2. `status` answered through the control socket, measured at the client
#      (p50, p99, max in ms; goal: p99 under 50 ms), while the agent is
#      quiet, then during each of: a display that accepts connections and
#      never answers, a Secret Service that never answers, 2000 tray
#      Reconnect events, 20000 openings of the tray's menu (and the agent's
#      CPU time for them), 1000 idle control clients.
#   bench/agent_under_load.sh [BUILD_DIR]   (default: build)
# Runs as root (it makes the sshd test user); needs strace.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
moletrail=$bin/moletrail agent=$bin/moletrail-agent
[ "$(id -u)" -eq 0 ] || { echo "runs as root (it makes the sshd test user)" >&2; exit 2; }
command -v strace >/dev/null || { echo "needs strace" >&2; exit 2; }

. scripts/lib/test-sshd.sh
. scripts/lib/ports.sh
. scripts/lib/test-env.sh
e2e=tests/e2e
. "$e2e/lib/private_bus.sh"
work=$(mktemp -d)
chmod 755 "$work"
agent_pid=
pids=()
cleanup() {
    [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    stop_test_sshd
    rm -rf "$work"
}
trap cleanup EXIT

use_private_home "$work"
start_test_sshd "$work"
socket=$XDG_RUNTIME_DIR/moletrail/control.sock
preferences=$XDG_CONFIG_HOME/moletrail/com.quillmoor.moletrail.plist
"$moletrail" settings --notifications off >/dev/null
ids=()
for n in $(seq 10); do
    ids+=("$("$moletrail" profile add --host 127.0.0.1 --port "$SSHD_PORT" --user "$TEST_USER" \
        --name "t$n" --local-port "$(free_port)")")
done
"$moletrail" profile use t1 >/dev/null
printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set t1 >/dev/null
"$moletrail" settings --at-login "${ids[@]}" >/dev/null

connected_count() {
    "$moletrail" status --json | python3 -c '
import json, sys
print(sum(t["state"] == "connected" for t in json.load(sys.stdin)["tunnels"]))'
}
wait_connected() {  # N SECONDS
    for _ in $(seq $(($2 * 20))); do
        [ "$(connected_count 2>/dev/null)" = "$1" ] && return 0
        sleep 0.05
    done
    echo "not all $1 connected" >&2
    return 1
}
start_agent() {  # LOG [ENV...]
    local log=$1
    shift
    env "$@" "$agent" 2>"$log" &
    agent_pid=$!
    for _ in $(seq 100); do [ -S "$socket" ] && return; sleep 0.05; done
}
stop_agent() {
    "$moletrail" quit >/dev/null 2>&1 || kill "$agent_pid"
    wait "$agent_pid" 2>/dev/null || true
    agent_pid=
}
latency() { python3 bench/status_latency.py "$socket" "$1"; }  # SECONDS
report() {  # LABEL "N P50 P99 MAX"
    read -r n p50 p99 max <<<"$2"
    printf '%-34s %5s asks  p50 %6s ms  p99 %6s ms  max %7s ms\n' "$1" "$n" "$p50" "$p99" "$max"
}

# Kills every server session and waits until the ten are connected again;
# sets from (the agent log's first line since), killed_at, back_at, busy_before
# and busy_after (/proc/stat's processor line).
kill_sessions_and_wait() {
    from=$(($(wc -l <"$work/agent.log") + 1))
    busy_before=$(head -1 /proc/stat)
    agent_before=$(awk '{ print $14 + $15 }' "/proc/$agent_pid/stat")
    children_before=$(awk '{ print $16 + $17 }' "/proc/$agent_pid/stat")
    sshd_before=$(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$SSHD_PID/stat")
    killed_at=$(date +%s.%N)
    kill $(for monitor in $(pgrep -P "$SSHD_PID"); do echo "$monitor"; pgrep -P "$monitor" || true; done)
    # Watched in the agent's log, which costs less than asking for the status.
    for _ in $(seq 1200); do
        [ "$(tail -n "+$from" "$work/agent.log" | grep -c "State: connected" || true)" -ge 10 ] && break
        sleep 0.05
    done
    back_at=$(date +%s.%N)
    busy_after=$(head -1 /proc/stat)
    agent_after=$(awk '{ print $14 + $15 }' "/proc/$agent_pid/stat")
    children_after=$(awk '{ print $16 + $17 }' "/proc/$agent_pid/stat")
    sshd_after=$(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$SSHD_PID/stat")
}

echo "== 1. ten tunnels, every server session killed"
start_agent "$work/agent.log"
wait_connected 10 30
sleep 2
kill_sessions_and_wait
tail -n "+$from" "$work/agent.log" | python3 -c '
import datetime, re, sys
killed = float(sys.argv[1])
seen = {"connecting": {}, "connected": {}}
for line in sys.stdin:
    m = re.match(r"(\S+ \S+) moletrail-agent\[\d+\]: (?:\[(\w+)\] )?State: (connecting|connected)", line)
    if m:
        at = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
        seen[m.group(3)].setdefault(m.group(2) or "t1", at - killed)
for state, label in (("connecting", "first attempt"), ("connected", "connected")):
    print(f"{label:>13} after the kill (s):", " ".join(
        f"{k}={v:.2f}" for k, v in sorted(seen[state].items(), key=lambda kv: int(kv[0][1:]))))' \
    "$killed_at"
python3 -c "import sys; print(f'all ten connected again after {float(sys.argv[2]) - float(sys.argv[1]):.2f} s')" \
    "$killed_at" "$back_at"
python3 -c '
import sys
before, after = ([int(x) for x in line.split()[1:]] for line in sys.argv[1:3])
spent = [b - a for a, b in zip(before, after)]
idle = spent[3] + spent[4]
print(f"the processors were busy {100 * (1 - idle / sum(spent)):.0f} % of the time until then")' \
    "$busy_before" "$busy_after"
ms() { echo $(($1 * 1000 / $(getconf CLK_TCK))); }
echo "CPU until then: the agent $(ms $((agent_after - agent_before))) ms, its ended children" \
    "(ssh, askpass-helper) $(ms $((children_after - children_before))) ms, sshd" \
    "$(ms $((sshd_after - sshd_before))) ms (with its ended sessions)"
# Once more under strace, which slows what it traces: the openings only.
sleep 2
strace -f -qq -e trace=open,openat -o "$work/opens" -p "$agent_pid" &
tracer=$!
sleep 1
kill_sessions_and_wait
sleep 0.5
kill "$tracer"
wait "$tracer" 2>/dev/null || true
attempts=$(tail -n "+$from" "$work/agent.log" | grep -c "State: connecting" || true)
reads=$(grep -c "$preferences" "$work/opens" || true)
echo "again under strace: $attempts attempts, the preference file opened $reads times" \
    "($(python3 -c "print(f'{$reads / max($attempts, 1):.2f}')") per attempt)"
stop_agent

echo "== 2. status answered under each load"
# One tunnel is enough for the loads below.
"$moletrail" settings --at-login t1 >/dev/null
start_agent "$work/agent.log"
wait_connected 1 30
report "quiet, one tunnel connected" "$(latency 10)"
stop_agent

# Five password profiles with nothing stored and a silent display: each
# attempt, and the look for a display every 5 s, meet the silence.
server_port=$(free_port)
silent=()
for n in 1 2 3 4 5; do
    silent+=("$("$moletrail" profile add --host 127.0.0.1 --port "$server_port" --user nobody \
        --name "s$n" --local-port "$(free_port)")")
done
"$moletrail" settings --at-login "${silent[@]}" >/dev/null
display=$((700 + RANDOM % 200))
python3 - "$display" <<'PY' &
import socket, sys
listener = socket.socket(socket.AF_UNIX)
listener.bind("\0/tmp/.X11-unix/X" + sys.argv[1])
listener.listen(64)
held = []
while True:
    held.append(listener.accept()[0])
PY
pids+=("$!")
sleep 0.5
start_agent "$work/agent.log" DISPLAY=":$display"
report "a display that never answers" "$(latency 12)"
stop_agent

start_private_bus "$work"
/usr/bin/python3 "$e2e/lib/silent_secret_service.py" "$work/secrets.log" 2>/dev/null &
pids+=("$!")
sleep 0.5
start_agent "$work/agent.log" MOLETRAIL_KEYCHAIN=secret-service
report "a Secret Service that never answers" "$(latency 12)"
stop_agent

"$moletrail" settings --at-login t1 >/dev/null
/usr/bin/python3 "$e2e/lib/tray_host.py" watcher "$work/host.log" 2>/dev/null &
pids+=("$!")
sleep 0.5
start_agent "$work/agent.log"
wait_connected 1 30
/usr/bin/python3 "$e2e/lib/tray_host.py" click "org.kde.StatusNotifierItem-$agent_pid-1" Reconnect 2000 &
clicks=$!
report "2000 tray Reconnect events" "$(latency 10)"
wait "$clicks" || true
cpu_before=$(awk '{ print $14 + $15 }' "/proc/$agent_pid/stat")
/usr/bin/python3 "$e2e/lib/tray_host.py" opening "org.kde.StatusNotifierItem-$agent_pid-1" 20000 >/dev/null &
openings=$!
report "20000 tray menu openings" "$(latency 5)"
wait "$openings" || true
echo "  the agent's CPU for the openings: $(python3 -c "print(f'{($(awk '{ print $14 + $15 }' "/proc/$agent_pid/stat") - $cpu_before) / $(getconf CLK_TCK):.2f}')") s"
python3 - "$socket" <<'PY' &
import socket, sys, time
held = []
for _ in range(1000):
    client = socket.socket(socket.AF_UNIX)
    try:
        client.connect(sys.argv[1])
    except OSError:
        break
    held.append(client)
time.sleep(30)
PY
idle=$!
sleep 1
report "1000 idle control clients" "$(latency 10)"
kill "$idle"
stop_agent
