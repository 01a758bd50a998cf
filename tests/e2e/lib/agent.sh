# shellcheck shell=bash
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
