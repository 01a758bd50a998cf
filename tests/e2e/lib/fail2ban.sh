# shellcheck shell=bash
# fail2ban's own sshd filter (Debian's fail2ban package) as the judge of
# failed logins: the failures it counts in an sshd log, in one of its modes
# (normal, aggressive). Its tickets are counted, not its expressions' hits:
# an "Accepted" line matches one of them and is no failure.
#
# sshd -e tags no line with its process. Each line gets its connection's
# client port as the process number instead, as syslog would tag it with the
# process that serves that connection, so that the lines of different
# connections are not read as one.
fail2ban_failures() {  # SSHD_LOG MODE
    local log=$1 mode=$2 tickets
    awk -v stamp="$(date '+%b %e %H:%M:%S')" '
        match($0, / port [0-9]+/) { pid = substr($0, RSTART + 6, RLENGTH - 6) }
        { printf "%s server sshd[%s]: %s\n", stamp, (pid ? pid : 1), $0 }' "$log" >"$log.syslog"
    if ! tickets=$(fail2ban-regex --out ip "$log.syslog" "sshd[mode=$mode]" 2>"$log.f2b-err"); then
        echo "fail2ban-regex failed: $(head -c 300 "$log.f2b-err")" >&2
        echo unknown
        return
    fi
    grep -c . <<<"$tickets" || true
}

# Whether fail2ban counts exactly NORMAL failures in mode normal and
# AGGRESSIVE in mode aggressive; the counts are shown.
fail2ban_counts_are() {  # SSHD_LOG NORMAL AGGRESSIVE
    local normal aggressive
    normal=$(fail2ban_failures "$1" normal)
    aggressive=$(fail2ban_failures "$1" aggressive)
    echo "  fail2ban: normal $normal, aggressive $aggressive"
    [ "$normal" = "$2" ] && [ "$aggressive" = "$3" ] && return 0
    echo "  the lines fail2ban's aggressive mode counts:"
    fail2ban-regex --out msg "$1.syslog" "sshd[mode=aggressive]" 2>/dev/null | sed 's/^/    /'
    return 1
}
