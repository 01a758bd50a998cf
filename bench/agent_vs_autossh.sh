#!/usr/bin/env bash
# moletrail-agent and autossh side by side, in one run, against a real sshd
# in a network namespace (mtbench-srv, 10.201.0.1) reached through a veth
# pair (this side 10.201.0.2). Both keep a SOCKS tunnel to the same sshd;
# autossh runs as people run it:
#   autossh -M 0 -o ServerAliveInterval=8 -o ServerAliveCountMax=1 -N -D ...
# Each fault three times (a fresh autossh for each kind), with per tool
# "notices" (seconds from the fault until the agent leaves `connected` /
# autossh's ssh has ended) and "back" (seconds from the end of the fault until
# a page comes through its SOCKS port again):
#   1. server side killed: the sshd session processes of both connections;
#   2. black hole for 20 s: every packet dropped at both ends of the veth
#      (nft ingress, no RST), then restored;
#   3. link down for 20 s: this side's end of the veth, then up;
#   4. dead connection then `wake`: the sessions frozen (SIGSTOP), the agent
#      told `wake` on its control socket; autossh has nothing like it;
#   5. a stall of 1.5 s (a Wi-Fi roam): the black hole for 1.5 s, which
#      should end neither;
#   6. loss of 30 % for 30 s: each packet dropped at random at both ends
#      (nft numgen), which should end neither;
#   7. the same loss with 300 ms of delay on the way to the server (held in
#      a netfilter queue by bench/lib/delay_queue.py, as this kernel has no
#      netem), which should end neither.
# Then: the first page after starting `moletrail connect` against plain
# `ssh -N -D` with the same options (median of 5); the agent's CPU time over
# an idle period and its resident memory, with a private session bus and
# without any bus; the keep-alive traffic of an idle connection over 60 s on
# the veth (the agent's, then autossh's).
# The goals: after a drop of a connection that held, the agent's first new
# attempt within 50 ms, and back no later than autossh; a silent dead link
# noticed within 3 s (never `connected` longer while nothing passes); a link
# that goes noticed within 1 s; a stall, loss and delay that end nothing; the
# first page at most 1.15x plain ssh.
#
#   bench/agent_vs_autossh.sh [BUILD_DIR] [--idle-minutes N] [--quick] [--faults "N ..."]
#                             [--idle] [--jump] [--keep-logs DIR]
#     BUILD_DIR       default: build
#     --idle-minutes  the idle period for the CPU time (default: 2)
#     --quick         faults 1 and 4 only, nothing else
#     --faults        only these faults (numbers as above), nothing else
#     --idle          only the idle figures (CPU time, memory, keep-alive traffic)
#     --jump          both reach the server through a jump host: the same sshd,
#                     reached on the veth, and from there the server on its own
#                     loopback (autossh's ssh through a ProxyCommand of ssh -W,
#                     as ssh's -J would not give that ssh the key)
#     --keep-logs     copy the logs (agent, ssh, autossh, sshd) to DIR at the end
# Runs as root (namespaces, veth, nft). Everything it makes is removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build idle_seconds=120 quick= keep_logs= faults="1 2 3 4 5 6 7" idle= jump=
while [ $# -gt 0 ]; do
    case $1 in
    --idle-minutes) idle_seconds=$(($2 * 60)); shift 2 ;;
    --quick) quick=1; faults="1 4"; shift ;;
    --faults) quick=1; faults=$2; shift 2 ;;
    --idle) quick=1; faults=; idle=1; shift ;;
    --jump) jump=1; shift ;;
    --keep-logs) keep_logs=$2; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
    esac
done
if [ "$(id -u)" -ne 0 ]; then
    echo "needs root: it makes a network namespace, a veth pair and nft tables" >&2
    exit 1
fi
for tool in autossh nft ip curl iptables-legacy; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/setup installs it" >&2; exit 1; }
done
moletrail=$build/bin/moletrail agent=$build/bin/moletrail-agent
timing=bench/tunnel_timing.py
. scripts/lib/test-sshd.sh
. scripts/lib/ports.sh
. scripts/lib/test-env.sh

ns=mtbench-srv veth=mtb-host veth_srv=mtb-srv srv_ip=10.201.0.1 host_ip=10.201.0.2
subnet=10.201.0.0/24
nft_table=mtbench web_port=8080
# Long enough that the connection before each fault "held" (the agent resets
# its waits after 30 s up), so that every fault finds both at their start.
settle=32
if ip netns list | grep -qw "$ns" || ip link show "$veth" >/dev/null 2>&1 ||
    ip route show "$subnet" | grep -q .; then
    echo "$ns or $veth exists already: another run, or one that did not clean up" >&2
    exit 1
fi

work=$(mktemp -d)
agent_pid= watch_pid= autossh_pid= dbus_pid= WEB_PID= monitor_pid= frozen= delay_pid=
stop_pid() {  # PID...: SIGTERM, then SIGKILL after 3 s
    local pid
    for pid in "$@"; do
        [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || continue
        kill -CONT "$pid" 2>/dev/null || true
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
stop_autossh() {
    [ -n "$autossh_pid" ] || return 0
    local child
    child=$(pgrep -P "$autossh_pid" 2>/dev/null || true)
    stop_pid "$autossh_pid" $child
    autossh_pid=
}
cleanup() {
    set +e
    [ -n "$keep_logs" ] && mkdir -p "$keep_logs" &&
        cp "$work"/*.log "$work"/*.jsonl "$work"/home/.local/state/moletrail/*.log "$keep_logs"/ 2>/dev/null &&
        cp "$work/sshd/log" "$keep_logs/sshd.log"
    [ -n "$frozen" ] && kill -KILL $frozen 2>/dev/null
    delay_off
    stop_pid "$watch_pid" "$agent_pid"
    stop_autossh
    stop_pid "$WEB_PID" "$dbus_pid" "$monitor_pid"
    stop_test_sshd
    # Whatever else runs in the namespace was started here (sshd sessions).
    local left
    left=$(ip netns pids "$ns" 2>/dev/null)
    [ -n "$left" ] && kill -KILL $left 2>/dev/null
    nft delete table netdev "$nft_table" 2>/dev/null
    ip link del "$veth" 2>/dev/null
    ip netns del "$ns" 2>/dev/null
    ip route del unreachable "$subnet" metric 4000 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
in_ns() { ip netns exec "$ns" "$@"; }

# The server's network: a namespace of its own behind a veth pair. The
# unreachable route stays when the veth's own route goes with its link: while
# the link is down, nothing for the server's addresses leaves by the default
# route, and a connect fails at once, as on a machine that lost its network.
ip route add unreachable "$subnet" metric 4000
ip netns add "$ns"
ip link add "$veth" type veth peer name "$veth_srv" netns "$ns"
ip addr add "$host_ip/24" dev "$veth"
ip link set "$veth" up
in_ns ip addr add "$srv_ip/24" dev "$veth_srv"
in_ns ip link set "$veth_srv" up
in_ns ip link set lo up

use_private_home "$work"
# The test user, keys and sshd configuration; then the same sshd moves into
# the namespace, listening on its veth address (and on its own loopback, where
# the agent's check through the tunnel asks for it).
start_test_sshd "$work"
stop_test_sshd
sed -i "s/^ListenAddress .*/ListenAddress $srv_ip\nListenAddress 127.0.0.1/" "$work/sshd/config"
# Started as a command, not through a function, so that $! is sshd itself.
ip netns exec "$ns" /usr/sbin/sshd -D -e -f "$work/sshd/config" 2>>"$work/sshd/log" &
SSHD_PID=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/$srv_ip/$SSHD_PORT") 2>/dev/null && break
    sleep 0.1
done
mkdir -p "$work/www"
page="moletrail bench page $RANDOM"
echo "$page" >"$work/www/index.html"
ip netns exec "$ns" python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$web_port" \
    >"$work/web.log" 2>&1 &
WEB_PID=$!
url=http://127.0.0.1:$web_port/
# The page is fetched through the tunnels; the server's own loopback serves it.
until in_ns curl -s -o /dev/null "$url"; do sleep 0.1; done

agent_port=$(free_port) autossh_port=$(free_port) connect_port=$(free_port)
"$moletrail" settings --local-port "$agent_port" --notifications off >/dev/null
# Both log in with the test key; its passphrase is in the agent's keychain,
# and autossh's ssh (and plain ssh) read it from an askpass program. Not the
# test user's password: other runs of the test sshd on this machine set it
# anew for the same system user.
# Through the jump host, the server is the namespace's own loopback.
server_ip=$srv_ip
[ -n "$jump" ] && server_ip=127.0.0.1
"$moletrail" profile add --host "$server_ip" --port "$SSHD_PORT" --user "$TEST_USER" --key "$TEST_KEY" \
    ${jump:+--jump "$TEST_USER@$srv_ip:$SSHD_PORT"} >/dev/null
printf '%s\n' "$TEST_KEY_PASSPHRASE" | "$moletrail" password set >/dev/null
printf '#!/bin/sh\nprintf "%%s\\n" "$MTBENCH_PASSPHRASE"\n' >"$work/askpass"
chmod 700 "$work/askpass"
askpass_env=(SSH_ASKPASS="$work/askpass" SSH_ASKPASS_REQUIRE=force MTBENCH_PASSPHRASE="$TEST_KEY_PASSPHRASE")

results=$work/results.jsonl
: >"$results"

fetch_ok() {  # PORT
    curl -s --max-time 2 --socks5-hostname "127.0.0.1:$1" "$url" 2>/dev/null | grep -qxF "$page"
}
state() { "$moletrail" status --json 2>/dev/null | python3 -c "import json,sys; print(json.load(sys.stdin)['state'])" || true; }
wait_agent_up() {
    for _ in $(seq 3000); do
        [ "$(state)" = connected ] && fetch_ok "$agent_port" && return 0
        sleep 0.1
    done
    echo "the agent is not back; its last lines:" >&2
    tail -5 "$work/agent.log" >&2
    return 1
}
autossh_ssh() { pgrep -P "$autossh_pid" -x ssh | head -1; }
wait_autossh_up() {
    for _ in $(seq 3000); do
        [ -n "$(autossh_ssh)" ] && fetch_ok "$autossh_port" && return 0
        sleep 0.1
    done
    echo "autossh is not back; its log:" >&2
    tail -5 "$work/autossh.log" >&2
    return 1
}
start_agent() {  # LOG [ARGS...]
    local log=$1
    shift
    "$agent" "$@" 2>"$log" &
    agent_pid=$!
}
quit_agent() {
    "$moletrail" quit >/dev/null 2>&1 || true
    stop_pid "$agent_pid"
    agent_pid=
}
ssh_login=(-o UserKnownHostsFile="$work/known_hosts" -o StrictHostKeyChecking=accept-new
    -i "$TEST_KEY" -o IdentitiesOnly=yes)
autossh_via=()
if [ -n "$jump" ]; then
    printf -v jump_command '%q ' ssh "${ssh_login[@]}" -W %h:%p -p "$SSHD_PORT" "$TEST_USER@$srv_ip"
    autossh_via=(-o "ProxyCommand=$jump_command")
fi
start_autossh() {
    # AUTOSSH_GATETIME=0: a first ssh that fails fast is retried too, instead
    # of autossh giving up (its default expects the first login to hold 30 s).
    env "${askpass_env[@]}" AUTOSSH_GATETIME=0 AUTOSSH_LOGFILE="$work/autossh.log" \
        autossh -M 0 -o ServerAliveInterval=8 -o ServerAliveCountMax=1 -o ExitOnForwardFailure=yes \
        "${ssh_login[@]}" "${autossh_via[@]}" \
        -N -D "127.0.0.1:$autossh_port" -p "$SSHD_PORT" "$TEST_USER@$server_ip" \
        </dev/null 2>>"$work/autossh-ssh.log" &
    autossh_pid=$!
}
sessions() {  # the sshd processes of the connections (not the listener)
    local child
    for child in $(pgrep -P "$SSHD_PID"); do
        echo "$child"
        pgrep -P "$child" || true
    done
}
send_wake() {
    python3 - "$XDG_RUNTIME_DIR/moletrail/control.sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b'{"command":"wake"}\n')
s.recv(65536)
PY
}
blackhole_on() {
    local rules="table netdev $nft_table {
        chain drop_all { type filter hook ingress device \"%s\" priority 0; policy drop; }
    }"
    printf "$rules" "$veth" | nft -f -
    printf "$rules" "$veth_srv" | in_ns nft -f -
}
loss_on() {
    local rules="table netdev $nft_table {
        chain lose { type filter hook ingress device \"%s\" priority 0; numgen random mod 10 < 3 drop; }
    }"
    printf "$rules" "$veth" | nft -f -
    printf "$rules" "$veth_srv" | in_ns nft -f -
}
blackhole_off() {
    nft delete table netdev "$nft_table"
    in_ns nft delete table netdev "$nft_table"
}
delay_queue=7 delay_rule=(OUTPUT -d "$srv_ip" -j NFQUEUE --queue-num 7 --queue-bypass)
delay_on() {  # the packets to the server held 300 ms; the queue's reader first
    python3 bench/lib/delay_queue.py "$delay_queue" 300 &
    delay_pid=$!
    sleep 0.5
    iptables-legacy -I "${delay_rule[@]}"
}
delay_off() {
    iptables-legacy -D "${delay_rule[@]}" 2>/dev/null || true
    [ -n "$delay_pid" ] || return 0
    stop_pid "$delay_pid"
    delay_pid=
}
loss_and_delay_on() { delay_on; loss_on; }
loss_and_delay_off() { blackhole_off; delay_off; }

measure_fault() {  # NAME HOLD APPLY RESTORE [wake]
    local name=$1 hold=$2 apply=$3 restore=$4 wake=${5:-}
    local control=$work/fault
    rm -rf "$control"
    mkdir "$control"
    wait_agent_up
    wait_autossh_up
    sleep "$settle"
    python3 "$timing" fault --name "$name" --events "$work/events.jsonl" --agent-log "$work/agent.log" \
        --ssh-pid "$(autossh_ssh)" --agent-port "$agent_port" --autossh-port "$autossh_port" \
        --url "$url" --page "$page" --control "$control" >"$control/result" &
    local timer=$!
    until [ -e "$control/ready" ]; do sleep 0.01; done
    now >"$control/start.new" && mv "$control/start.new" "$control/start"
    $apply
    [ -n "$wake" ] && send_wake >/dev/null
    if [ "$hold" != 0 ]; then
        sleep "$hold"
        $restore
    fi
    now >"$control/end.new" && mv "$control/end.new" "$control/end"
    wait "$timer"
    [ "$hold" = 0 ] && $restore
    cat "$control/result" >>"$results"
    python3 -c "
import json, sys
r = json.loads(sys.argv[1])
f = lambda v: '-' if v is None else f'{v:.3f}'
print(f\"  {r['fault']}: notices agent {f(r['agent_notice'])} autossh {f(r['autossh_notice'])}; \"
      f\"back agent {f(r['agent_back'])} autossh {f(r['autossh_back'])}; \"
      f\"agent: {', '.join(r['agent_states'])}\")" "$(cat "$control/result")"
}
kill_sessions() { kill $(sessions) 2>/dev/null || true; }
link_down() { ip link set "$veth" down; }
link_up() { ip link set "$veth" up; }
freeze_sessions() { frozen=$(sessions); kill -STOP $frozen; }
end_frozen() { kill -KILL $frozen 2>/dev/null || true; frozen=; }
nothing() { :; }

if [ -z "$quick" ]; then
    echo "== first page after start: moletrail connect and plain ssh -N -D, 5 rounds"
    # One round first, not counted: it takes the host key and shows the
    # options that moletrail connect gives ssh, which plain ssh then gets too.
    python3 "$timing" first-page --name warm-up --port "$connect_port" --url "$url" \
        --page "$page" --log "$work/connect.log" --argv-out "$work/ssh-argv" \
        -- "$moletrail" connect --port "$connect_port" >/dev/null
    mapfile -d '' ssh_argv <"$work/ssh-argv"
    echo "  ssh options: ${ssh_argv[*]:1}"
    for round in 1 2 3 4 5; do
        first=connect
        [ $((round % 2)) -eq 0 ] && first=ssh
        for which in $first $([ $first = connect ] && echo ssh || echo connect); do
            if [ "$which" = connect ]; then
                python3 "$timing" first-page --name "moletrail connect" --port "$connect_port" \
                    --url "$url" --page "$page" --log "$work/connect.log" \
                    -- "$moletrail" connect --port "$connect_port"
            else
                python3 "$timing" first-page --name "ssh -N -D" --port "$connect_port" \
                    --url "$url" --page "$page" --log "$work/plain-ssh.log" \
                    -- env "${askpass_env[@]}" "${ssh_argv[@]}"
            fi
        done | tee -a "$results" | sed 's/^/  /'
    done
fi

echo "== faults, side by side (agent on $agent_port, autossh on $autossh_port)"
start_agent "$work/agent.log" --verbose
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/moletrail/control.sock" ] && break; sleep 0.05; done
"$moletrail" status --watch --json >"$work/events.jsonl" 2>/dev/null &
watch_pid=$!
# The kernel's own account of links, addresses and routes, to set beside
# the agent's log.
ip -ts monitor link address route >"$work/netlink.log" 2>&1 &
monitor_pid=$!
# A fresh autossh for each kind of fault: its wait before starting ssh again
# grows with every restart in its life and never shrinks (in one autossh
# through all twelve faults, the last restarts came 50 to 98 s after its ssh
# ended), which would make each kind's figures depend on the ones before.
fault_kind() {  # REPEAT NAME HOLD APPLY RESTORE [wake]
    local repeat=$1
    shift
    stop_autossh
    start_autossh
    for _ in $(seq "$repeat"); do measure_fault "$@"; done
}
wanted() { [[ " $faults " == *" $1 "* ]]; }
wanted 1 && fault_kind 3 "1 server side killed" 0 kill_sessions nothing
wanted 2 && fault_kind 3 "2 black hole 20 s" 20 blackhole_on blackhole_off
wanted 3 && fault_kind 3 "3 link down 20 s" 20 link_down link_up
wanted 4 && fault_kind 3 "4 frozen, then wake" 0 freeze_sessions end_frozen wake
wanted 5 && fault_kind 3 "5 stall 1.5 s" 1.5 blackhole_on blackhole_off
wanted 6 && fault_kind 3 "6 loss 30 % for 30 s" 30 loss_on blackhole_off
wanted 7 && fault_kind 3 "7 loss 30 % and 300 ms delay for 30 s" 30 loss_and_delay_on loss_and_delay_off
if [ -n "$faults" ]; then
    wait_agent_up
    wait_autossh_up
fi

if [ -z "$quick" ] || [ -n "$idle" ]; then
    stop_autossh
    stop_pid "$watch_pid"
    watch_pid=
    quit_agent
    ticks=$(getconf CLK_TCK)
    report() {  # LINE: shown now and kept for the table
        echo "  $1"
        python3 -c "import json,sys; print(json.dumps({'idle': sys.argv[1]}))" "$1" >>"$results"
    }
    cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
    veth_bytes() { echo $(($(cat /sys/class/net/$veth/statistics/rx_bytes) + $(cat /sys/class/net/$veth/statistics/tx_bytes))); }
    idle_run() {  # LABEL: the agent alone, idle; with the traffic on the veth when there is no bus
        local label=$1 ssh_pid cpu0 ssh0 cpu1 ssh1 bytes0 bytes1 rest=$idle_seconds traffic=
        start_agent "$work/agent-idle.log"
        wait_agent_up
        sleep 3
        ssh_pid=$(pgrep -P "$agent_pid" -x ssh | head -1)
        cpu0=$(cpu_ticks "$agent_pid") ssh0=$(cpu_ticks "$ssh_pid")
        if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
            bytes0=$(veth_bytes)
            sleep 60
            bytes1=$(veth_bytes)
            rest=$((idle_seconds > 60 ? idle_seconds - 60 : 0))
            traffic=$(python3 -c "print(f'; keep-alive traffic {($bytes1 - $bytes0)} bytes in 60 s on the veth ({($bytes1 - $bytes0) / 60:.0f} B/s, both ways)')")
        fi
        sleep "$rest"
        cpu1=$(cpu_ticks "$agent_pid") ssh1=$(cpu_ticks "$ssh_pid")
        local rss
        rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$agent_pid/status")
        report "$(python3 -c "print(f'agent idle {$idle_seconds} s, $label: CPU {($cpu1 - $cpu0) / $ticks:.2f} s (its ssh {($ssh1 - $ssh0) / $ticks:.2f} s), VmRSS {$rss / 1024:.1f} MiB$traffic')")"
        quit_agent
    }
    echo "== the agent idle: CPU time, memory, keep-alive traffic"
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/bus" >/dev/null 2>&1 &
    dbus_pid=$!
    for _ in $(seq 100); do [ -S "$work/bus" ] && break; sleep 0.05; done
    DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus idle_run "private session bus"
    stop_pid "$dbus_pid"
    dbus_pid=
    idle_run "no bus"

    echo "== autossh idle: keep-alive traffic"
    start_autossh
    wait_autossh_up
    sleep 3
    bytes0=$(veth_bytes)
    sleep 60
    bytes1=$(veth_bytes)
    report "$(python3 -c "print(f'autossh idle: keep-alive traffic {($bytes1 - $bytes0)} bytes in 60 s on the veth ({($bytes1 - $bytes0) / 60:.0f} B/s, both ways)')")"
    stop_autossh
fi

echo
echo "== $(date -u +%Y-%m-%dT%H:%MZ)${jump:+, through a jump host}, $(nproc) cores, source $(git describe --always --dirty 2>/dev/null)," \
    "$(ssh -V 2>&1 | cut -d, -f1), autossh $(autossh -V | awk '{print $2}')"
python3 "$timing" table "$results"
