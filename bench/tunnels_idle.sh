#!/usr/bin/env bash
# What each tunnel costs the main application while idle: moletrail-agent
# with 1 tunnel up, then with 10 (ten profiles on ten ports, one sshd on
# 127.0.0.1), each measured over the same idle period after every tunnel is
# connected: the agent's CPU time (and its ssh children's together), its
# resident memory, and the ratios 10 : 1. The goals: the cost grows at most
# linearly (memory ratio at most 10), and the agent's idle CPU with 10
# tunnels stays under 0.1 s per minute.
#
#   bench/tunnels_idle.sh [BUILD_DIR] [--idle-minutes N]
#     BUILD_DIR       default: build
#     --idle-minutes  the idle period of each measurement (default: 10)
# Runs as root (it makes the sshd test user). Everything it makes is
# removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build idle_seconds=600
while [ $# -gt 0 ]; do
    case $1 in
    --idle-minutes) idle_seconds=$(($2 * 60)); shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
    esac
done
bin=$(cd "$build/bin" && pwd)
moletrail=$bin/moletrail agent=$bin/moletrail-agent
[ "$(id -u)" -eq 0 ] || { echo "runs as root (it makes the sshd test user)" >&2; exit 2; }

. scripts/lib/test-sshd.sh
. scripts/lib/ports.sh
. scripts/lib/test-env.sh
work=$(mktemp -d)
chmod 755 "$work"
agent_pid=
cleanup() {
    [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
    stop_test_sshd
    rm -rf "$work"
}
trap cleanup EXIT

use_private_home "$work"
start_test_sshd "$work"
"$moletrail" settings --notifications off >/dev/null
ids=()
for n in $(seq 10); do
    ids+=("$("$moletrail" profile add --host 127.0.0.1 --port "$SSHD_PORT" --user "$TEST_USER" \
        --name "t$n" --local-port "$(free_port)")")
done
"$moletrail" profile use t1 >/dev/null
printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set t1 >/dev/null

connected_count() {
    "$moletrail" status --json | python3 -c '
import json, sys
print(sum(t["state"] == "connected" for t in json.load(sys.stdin)["tunnels"]))'
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
children_ticks() {
    local total=0 pid
    for pid in $(pgrep -P "$agent_pid"); do total=$((total + $(cpu_ticks "$pid"))); done
    echo "$total"
}
ticks=$(getconf CLK_TCK)

# Starts an agent with the first N profiles brought up at start, waits until
# all are connected, measures, and ends it. Prints "CPU CHILDREN_CPU RSS_KIB".
measure() {  # N
    "$moletrail" settings --at-login "${ids[@]:0:$1}" >/dev/null
    "$agent" 2>"$work/agent-$1.log" &
    agent_pid=$!
    for _ in $(seq 300); do
        [ "$(connected_count 2>/dev/null)" = "$1" ] && break
        sleep 0.1
    done
    [ "$(connected_count)" = "$1" ] || { echo "not all $1 connected" >&2; exit 1; }
    sleep 5  # the checks after connecting are over
    local cpu0 child0 cpu1 child1 rss
    cpu0=$(cpu_ticks "$agent_pid") child0=$(children_ticks)
    sleep "$idle_seconds"
    cpu1=$(cpu_ticks "$agent_pid") child1=$(children_ticks)
    rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$agent_pid/status")
    "$moletrail" quit >/dev/null
    wait "$agent_pid" 2>/dev/null || true
    agent_pid=
    echo "$((cpu1 - cpu0)) $((child1 - child0)) $rss"
}

echo "== idle ${idle_seconds} s with 1 tunnel, then with 10"
measure 1 >"$work/one"
measure 10 >"$work/ten"
read -r cpu1 ssh1 rss1 <"$work/one"
read -r cpu10 ssh10 rss10 <"$work/ten"
python3 - "$idle_seconds" "$ticks" "$cpu1" "$ssh1" "$rss1" "$cpu10" "$ssh10" "$rss10" <<'PY'
import sys
idle, ticks, c1, s1, r1, c10, s10, r10 = map(float, sys.argv[1:])
minutes = idle / 60
for label, c, s, r in (("1 tunnel", c1, s1, r1), ("10 tunnels", c10, s10, r10)):
    print(f"{label:>10}: agent CPU {c / ticks:.2f} s ({c / ticks / minutes:.3f} s/min), "
          f"its ssh {s / ticks:.2f} s, agent VmRSS {r / 1024:.1f} MiB")
print(f"ratio 10:1: agent VmRSS {r10 / r1:.2f}, agent CPU "
      + (f"{c10 / c1:.1f}" if c1 else f"{c10 / ticks:.2f} s against 0"))
print("goal agent CPU < 0.1 s/min with 10:", "met" if c10 / ticks / minutes < 0.1 else "MISSED")
PY
