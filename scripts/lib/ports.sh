# Local ports for the demo and the tests, on 127.0.0.1 only.

# A port on 127.0.0.1 where nothing answers.
free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 30000))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
    done
}

# Waits up to ten seconds until something answers on 127.0.0.1:PORT.
wait_port() {  # PORT
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
