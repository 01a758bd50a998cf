# shellcheck shell=bash disable=SC2154  # $moletrail and $work: the script's
# The running agent's status and log, for the end-to-end tests. Needs
# $moletrail, and $work/agent.log for the log functions.

# Runs COMMAND every 0.1 s until it succeeds, for at most SECONDS.
wait_until() {  # SECONDS COMMAND...
    local tenths=$(($1 * 10))
    shift
    for _ in $(seq "$tenths"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
# One status answer, read once: FIELD... printed space-separated, so that
# fields compared together come from the same moment.
status_fields() {
    "$moletrail" status --json | python3 -c '
import json, sys
s = json.load(sys.stdin)
print(" ".join("" if s.get(f) is None else str(s[f]) for f in sys.argv[1:]))' "$@"
}
fields_are() {  # "VALUES" FIELD...
    local wanted=$1
    shift
    [ "$(status_fields "$@" 2>/dev/null)" = "$wanted" ]
}
# Waits up to SECONDS until FIELD... read together are "VALUES".
wait_fields() {  # "VALUES" SECONDS FIELD...
    local wanted=$1 seconds=$2
    shift 2
    wait_until "$seconds" fields_are "$wanted" "$@" && return 0
    echo "  $*: $(status_fields "$@" 2>/dev/null || true), wanted $wanted" >&2
    return 1
}
wait_state() { wait_fields "$1" "$2" state; }  # STATE SECONDS

log_matches() {  # FROM PATTERN COUNT
    [ "$(tail -n "+$1" "$work/agent.log" | grep -cE "$2")" -ge "$3" ]
}
# Waits up to SECONDS until the agent's log, from line FROM on, has COUNT
# lines matching PATTERN (grep -E).
wait_log() {  # FROM PATTERN COUNT SECONDS
    wait_until "$4" log_matches "$1" "$2" "$3" && return 0
    echo "  fewer than $3 log lines match '$2'" >&2
    return 1
}
# Whether no line of the agent's log from FROM on matches PATTERN (grep
# -E); the lines that do are shown.
no_log_line() {  # FROM PATTERN
    ! tail -n "+$1" "$work/agent.log" | grep -E "$2" >&2
}
log_end() { echo $(($(wc -l <"$work/agent.log") + 1)); }
