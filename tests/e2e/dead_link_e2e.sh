#!/usr/bin/env bash
# A link that goes silent, as a black hole on the way to the server makes
# it (every packet of the connection dropped, no reset): the agent leaves
# `connected` within seconds, where ssh's own keep-alives take 8 to 16 s,
# and comes back once packets pass again; a stall shorter than 2 s drops
# nothing. While the hole lasts, an attempt whose connect is unanswered is
# made anew every second or two, where ssh's own connect would try again
# 1, 2 and 4 s apart and come back seconds after the link. The hole is an
# nftables rule on the loopback's way to sshd.
#   dead_link_e2e.sh BUILD_DIR
# shellcheck disable=SC2317  # functions run through check and wait_until
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/begin.sh
. "$(dirname "$0")/lib/begin.sh"
e2e_begin --root-for "needs root for sshd's test user and nftables" --build "$1"
table=moletrail_hole_$$
if ! nft add table inet "$table" 2>/dev/null; then
    e2e_skip "nftables cannot make a table here"
fi
nft delete table inet "$table"
e2e_on_exit "nft delete table inet $table 2>/dev/null"
e2e_log "the agent's log" "$work/agent.log" 30

e2e_sshd
e2e_web "page-$RANDOM"
socks_port=$(free_port)
"$moletrail" settings --local-port "$socks_port" --notifications off >/dev/null
"$moletrail" profile add --host 127.0.0.1 --port "$SSHD_PORT" --user "$TEST_USER" >/dev/null
printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set >/dev/null
page() {
    [ "$(curl -s --max-time 10 --socks5-hostname "127.0.0.1:$socks_port" "http://127.0.0.1:$WEB_PORT/")" = "$(cat "$work/www/index.html")" ]
}
# Every packet to or from sshd's port dropped where it arrives (the input
# hook: dropped on its way out, a packet would fail its sender at once).
hole() {
    nft add table inet "$table"
    nft add chain inet "$table" in '{ type filter hook input priority 0; }'
    nft add rule inet "$table" in tcp dport "$SSHD_PORT" drop
    nft add rule inet "$table" in tcp sport "$SSHD_PORT" drop
}
no_hole() { nft delete table inet "$table"; }
# Whether the state is other than connected within LIMIT seconds; says
# after how long.
left_connected_within() {  # LIMIT_SECONDS
    local start now
    start=$(date +%s%N)
    while fields_are connected state; do
        now=$(date +%s%N)
        [ $(((now - start) / 1000000)) -lt $(($1 * 1000)) ] || return 1
        sleep 0.05
    done
    now=$(date +%s%N)
    echo "  left connected after $(((now - start) / 1000000)) ms"
}

# The agent's part of sshd's log starts here (before it: the check that
# sshd listens, a connection closed before its first word).
sshd_from=$(sshd_log_end)
start_agent
check "the agent connects" wait_state connected 20
check "a page comes through" page
sleep 2  # the link idle, as most of the time

echo "== a black hole"
hole
# ssh's own keep-alives would take 8 to 16 s; the bound leaves room for a
# busy machine.
check "the agent leaves connected within 7 s" left_connected_within 7
says_dead_link() { tail -n 20 "$work/agent.log" | grep -q "(timed-out): the server stopped answering: nothing came back on the connection for 3 s (a dead link)"; }
check "and says the link went dead" says_dead_link
attempts_at_least() { [ "$(status_fields attempts 2>/dev/null)" -ge "$1" ] 2>/dev/null; }
# The first attempt comes at once; ssh's own would end after 8 s and the
# next come 2 s later.
after=$(($(status_fields attempts) + 3))
check "an unanswered connect is made anew: 3 more attempts within 10 s" wait_until 10 attempts_at_least "$after"
no_hole
check "once packets pass again it connects" wait_state connected 15
check "and a page comes through" page

# After the hole, as a stall may make the link count as lossy (its bound
# then grows for a minute).
echo "== a stall of 1.5 s"
sleep 2
since=$(status_fields since)
hole
sleep 1.5
no_hole
sleep 5
check "drops nothing: connected since the same moment" fields_are "connected $since" state since
check "and a page still comes through" page
# The probes, the connects made anew and the drops are no failed login.
tail -n "+$sshd_from" "$work/sshd/log" >"$work/agent-sshd.log"
check "fail2ban counts nothing, in either mode" fail2ban_counts_are "$work/agent-sshd.log" 0 0

e2e_end
