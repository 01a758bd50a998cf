#!/usr/bin/env bash
# A world that does not answer holds the agent up nowhere: a display that
# accepts connections and never answers while five tunnels start, and a
# Secret Service that takes calls and never answers. The agent answers its
# status meanwhile and ends at once on SIGTERM.
#   agent_stalls_e2e.sh BUILD_DIR
# shellcheck disable=SC2317  # functions run through check and wait_until
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/begin.sh
. "$(dirname "$0")/lib/begin.sh"
e2e_begin --build "$1"
e2e_log "the last agent's log" "$work/agent.log" 30

# Nothing listens on the servers' port: an attempt that gets as far as ssh
# fails at once. Password profiles with nothing stored: each attempt looks
# at the display, and then in the keychain.
server_port=$(free_port)
names=()
for n in 1 2 3 4 5; do
    "$moletrail" profile add --host 127.0.0.1 --port "$server_port" --user nobody \
        --name "p$n" --local-port "$(free_port)" >/dev/null
    names+=("p$n")
done
"$moletrail" settings --at-login "${names[@]}" --notifications off >/dev/null
failed_count() {
    "$moletrail" status --json | python3 -c '
import json, sys
print(sum(t["state"] == "failed" for t in json.load(sys.stdin)["tunnels"]))'
}
all_failed_for_want_of_a_password() {
    [ "$(failed_count)" = 5 ] &&
        [ "$("$moletrail" status --json | grep -o '"reason":"needs-password"' | wc -l)" -ge 5 ]
}
ends_within() {  # SECONDS: SIGTERM, and the agent is gone within SECONDS
    kill -TERM "$agent_pid"
    local tenths=$(($1 * 10))
    for _ in $(seq "$tenths"); do
        kill -0 "$agent_pid" 2>/dev/null || { wait "$agent_pid" 2>/dev/null; agent_pid=; return 0; }
        sleep 0.1
    done
    return 1
}

echo "== a display that never answers"
display=$((700 + RANDOM % 200))
/usr/bin/python3 "$here/lib/silent_display.py" "$display" "$moletrail" "$work/display.log" &
pids+=("$!")
wait_until 10 test -e "$work/display.log"
start_agent --fresh DISPLAY=":$display"
check "the five tunnels end for want of a password" wait_until 30 all_failed_for_want_of_a_password
looks=$(wc -l <"$work/display.log")
answered_meanwhile() {
    [ "$looks" -ge 5 ] && ! grep -qvx answered "$work/display.log" && return 0
    echo "  $(sort "$work/display.log" | uniq -c | xargs)"
    return 1
}
check "each status asked while the display held a look was answered at once ($looks looks)" \
    answered_meanwhile
check "SIGTERM ends it at once" ends_within 3

echo "== a Secret Service that never answers"
start_private_bus "$work"
/usr/bin/python3 "$here/lib/silent_secret_service.py" "$work/secrets.log" 2>"$work/secrets.err" &
pids+=("$!")
wait_until 10 test -e "$work/secrets.log"
start_agent --fresh MOLETRAIL_KEYCHAIN=secret-service
check "the agent calls the Secret Service" wait_until 10 test -s "$work/secrets.log"
check "status is answered while the call waits" timeout 2 "$moletrail" status >/dev/null
check "SIGTERM ends it at once" ends_within 3

e2e_end
