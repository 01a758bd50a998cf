# shellcheck shell=bash disable=SC2154  # $work, $agent and $moletrail: the script's
# Starting and ending the agent under test ($agent, with $moletrail as its
# front end); $agent_pid is the one running, empty when none.

# Starts it in the background, its standard error added to $work/agent.log
# (--fresh: the log begins anew); VARIABLE=VALUE... go to its environment.
start_agent() {  # [--fresh] [VARIABLE=VALUE...]
    if [ "${1:-}" = --fresh ]; then
        : >"$work/agent.log"
        shift
    fi
    # env becomes the agent: $! is the agent's own PID.
    env "$@" "$agent" 2>>"$work/agent.log" &
    agent_pid=$!
}

# Asks it to quit through its control socket and waits until it has ended.
quit_agent() {
    "$moletrail" quit >/dev/null
    wait "$agent_pid" 2>/dev/null || true
    agent_pid=
}

# Sends it SIGNAL (TERM unless told) and waits until it has ended.
stop_agent() {  # [SIGNAL]
    [ -n "$agent_pid" ] || return 0
    kill -"${1:-TERM}" "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
    agent_pid=
}

# How many processes of PROGRAM (this build's, by its path) run with this
# test's runtime directory; other tests and other runs of this build may
# have theirs.
count_ours() {  # PROGRAM
    local pid count=0
    for pid in $(pgrep -x "$(basename "$1")"); do
        [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$1")" ] || continue
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null |
            grep -qxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" && count=$((count + 1))
    done
    echo "$count"
}
