# shellcheck shell=bash disable=SC2154  # $moletrail and $work: the script's
# `moletrail connect` in the foreground, as a person runs it in a terminal.
# Needs $moletrail, $work and the test web server ($WEB_PORT).

connect_pid=

# Runs `moletrail connect ARGUMENT... --port PORT` on a free PORT, with
# VARIABLE=VALUE... in its environment; once it says it is ready (within a
# minute) or has ended, fetches the web server's page through its SOCKS
# port, and ends it as Ctrl-C does. Whether the page came through; what
# connect said is in $work/connect.out.
page_through_connect() {  # [VARIABLE=VALUE...] [ARGUMENT...]
    local environment=() port page
    while [ $# -gt 0 ] && [[ $1 == [A-Za-z_]*=* ]]; do
        environment+=("$1")
        shift
    done
    port=$(free_port)
    env "${environment[@]}" "$moletrail" connect "$@" --port "$port" >"$work/connect.out" 2>&1 &
    connect_pid=$!
    for _ in $(seq 600); do
        grep -q ready "$work/connect.out" && break
        kill -0 "$connect_pid" 2>/dev/null || break
        sleep 0.1
    done
    page=$(curl -s --max-time 20 --socks5-hostname "127.0.0.1:$port" "http://127.0.0.1:$WEB_PORT/" || true)
    kill -INT "$connect_pid" 2>/dev/null || true
    wait "$connect_pid" 2>/dev/null || true
    connect_pid=
    [ "$page" = "$(cat "$work/www/index.html")" ]
}
