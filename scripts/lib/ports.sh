# Local ports for the demo and the tests, on 127.0.0.1 only.

# A port on 127.0.0.1 that no socket holds. It is taken below the kernel's
# range for the local ends of outgoing connections (ip_local_port_range),
# where a port where nothing answers may still be a connection's own end,
# and then cannot be bound.
free_port() {
    local port low high span
    read -r low high </proc/sys/net/ipv4/ip_local_port_range
    span=$((low > 12000 ? low - 10000 : 2000))
    while :; do
        port=$((10000 + RANDOM % span))
        [ -z "$(ss -Htan "sport = :$port" 2>/dev/null)" ] || continue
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
