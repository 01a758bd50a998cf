#!/usr/bin/env bash
# The system proxy end to end: the user's own GNOME settings (GSettings,
# keyfile backend) and KDE settings (kioslaverc) are the tunnel while the
# agent is connected, and come back exactly after down, after a drop that
# does not come back, after quit, and after kill -9 of the agent followed by
# a new start or by `settings --system-proxy off`; a setting changed by hand
# meanwhile is kept; a profile without SOCKS leaves them alone; the
# auto-config file is evaluated by pactester; the lines of `moletrail env`
# carry curl through the tunnel.
#   system_proxy_e2e.sh BUILD_DIR
# shellcheck disable=SC2317  # functions run through check and wait_until
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/begin.sh
. "$(dirname "$0")/lib/begin.sh"
e2e_begin --root --build "$1" --sshd --web "page-$RANDOM"
e2e_log "agent log" "$work/agent.log" 40
export GSETTINGS_BACKEND=keyfile
unset XDG_CURRENT_DESKTOP

# A session bus of its own, without activation, for KIO's signal.
start_private_bus "$work"
dbus-monitor "type='signal',interface='org.kde.KIO.Scheduler'" >"$work/kio.log" 2>&1 &
pids+=("$!")

socks_port=$(free_port)
"$moletrail" settings --local-port "$socks_port" --notifications off --system-proxy socks >/dev/null
id=$("$moletrail" profile add --host 127.0.0.1 --port "$SSHD_PORT" --user "$TEST_USER")
"$moletrail" profile use "$id" >/dev/null
printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set >/dev/null

# The user's own settings: a proxy auto-config URL, hosts reached directly,
# an HTTP proxy of the office's; KDE the same, beside a group of its own.
gnome=org.gnome.system.proxy
gsettings set "$gnome" mode 'auto'
gsettings set "$gnome" autoconfig-url 'http://wpad.corp.example/proxy.pac'
gsettings set "$gnome" ignore-hosts "['localhost', '127.0.0.0/8', '*.corp.example']"
gsettings set "$gnome.http" host 'proxy.corp.example'
gsettings set "$gnome.http" port 3128
kioslaverc=$XDG_CONFIG_HOME/kioslaverc
cat >"$kioslaverc" <<'KDE'
[Other Group]
kept=yes

[Proxy Settings]
NoProxyFor=localhost,.corp.example
Proxy Config Script=http://wpad.corp.example/proxy.pac
ProxyType=2
httpProxy=http://proxy.corp.example 3128
KDE
journal=$XDG_STATE_HOME/moletrail/system-proxy.json
keyfile=$XDG_CONFIG_HOME/glib-2.0/settings/keyfile
# Every GNOME proxy key with its value, which of them the user set (the
# keyfile holds only those), and KDE's file as it is.
snapshot() {
    gsettings list-recursively "$gnome" | sort
    echo "-- set:"
    grep "=" "$keyfile" | sort
    echo "-- kioslaverc:"
    cat "$kioslaverc"
}
before=$(snapshot)
same_as_before() { [ "$(snapshot)" = "$before" ]; }
restored() {  # all back, and the journal gone
    wait_until 10 same_as_before && [ ! -e "$journal" ] && return 0
    diff <(echo "$before") <(snapshot) >&2 || true
    return 1
}
ours_socks() {
    [ "$(gsettings get "$gnome" mode)" = "'manual'" ] &&
        [ "$(gsettings get "$gnome.socks" host)" = "'127.0.0.1'" ] &&
        [ "$(gsettings get "$gnome.socks" port)" = "$socks_port" ] &&
        [ "$(gsettings get "$gnome.http" host)" = "''" ] &&
        [ "$(gsettings get "$gnome" ignore-hosts)" = "['localhost', '127.0.0.0/8', '*.corp.example']" ] &&
        grep -qx "ProxyType=1" "$kioslaverc" &&
        grep -qx "socksProxy=socks://127.0.0.1 $socks_port" "$kioslaverc" &&
        grep -qx "httpProxy=" "$kioslaverc" &&
        grep -qx "NoProxyFor=localhost,.corp.example" "$kioslaverc"
}
wait_ours() { wait_until 10 ours_socks; }

start_agent
check "connected" wait_state connected 20
check "while connected, GNOME's and KDE's proxy is the tunnel, the user's direct hosts kept" wait_ours
check "KIO was told to read its settings again" \
    wait_until 5 grep -q reparseSlaveConfiguration "$work/kio.log"
check "status shows the proxy URL" bash -c \
    "'$moletrail' status | grep -qx '  proxy URL:  socks5h://127.0.0.1:$socks_port'"
env_lines=$("$moletrail" env)
expect_eq "env: ALL_PROXY in its socks5h form, NO_PROXY from the desktop's list" "$env_lines" \
    "export ALL_PROXY='socks5h://127.0.0.1:$socks_port'
export all_proxy='socks5h://127.0.0.1:$socks_port'
export NO_PROXY='localhost,127.0.0.0/8,.corp.example'
export no_proxy='localhost,127.0.0.0/8,.corp.example'"
through_env() {
    (
        eval "$env_lines"
        # The web server is on 127.0.0.1, which NO_PROXY keeps direct.
        unset NO_PROXY no_proxy
        [ "$(curl -s --max-time 10 "http://127.0.0.1:$WEB_PORT/")" = "$(cat "$work/www/index.html")" ]
    )
}
check "curl goes through the tunnel by those lines" through_env
check "env --unset takes them away" bash -c \
    "eval \"\$('$moletrail' env)\"; eval \"\$('$moletrail' env --unset)\"; test -z \"\${ALL_PROXY-}\${all_proxy-}\${NO_PROXY-}\${no_proxy-}\""

"$moletrail" down >/dev/null
check "down: stopped" wait_state stopped 5
check "down: the user's settings are back exactly" restored

# A profile without SOCKS (one -L forward) has no proxy for the desktop:
# pointing it anywhere would send every program to a port where nothing
# listens.
forwards_only=$("$moletrail" profile add --name forwards-only --host 127.0.0.1 --port "$SSHD_PORT" \
    --user "$TEST_USER" --no-socks --local-forward "127.0.0.1:$(free_port):127.0.0.1:$WEB_PORT")
printf '%s\n' "$TEST_PASSWORD" | "$moletrail" password set "$forwards_only" >/dev/null
"$moletrail" profile use "$forwards_only" >/dev/null
"$moletrail" up >/dev/null
check "without SOCKS: connected, with no SOCKS address" wait_fields "connected " 20 state socks
untouched_for() {  # TENTHS: the user's settings stay, and no journal is made
    for _ in $(seq "$1"); do
        if ! { same_as_before && [ ! -e "$journal" ]; }; then
            diff <(echo "$before") <(snapshot) >&2
            return 1
        fi
        sleep 0.1
    done
}
check "and the user's settings stay as they are" untouched_for 30
"$moletrail" down >/dev/null
check "down: stopped" wait_state stopped 5
"$moletrail" profile use "$id" >/dev/null

"$moletrail" up >/dev/null
check "up: the tunnel again" wait_ours
end_sessions
end_sshd
check "a drop that does not come back: waiting" wait_state waiting 10
check "and the user's settings are back exactly" restored
start_sshd_again
check "the server back: connected" wait_state connected 25
check "and the tunnel again" wait_ours

# A setting changed by hand while the tunnel holds them is the user's.
gsettings set "$gnome.socks" port 9999
sed -i 's/^ProxyType=1$/ProxyType=0/' "$kioslaverc"
sleep 1
"$moletrail" down >/dev/null
check "changed by hand: stopped" wait_state stopped 5
check "the port set by hand stays" wait_until 10 \
    bash -c "[ \"\$(gsettings get $gnome.socks port)\" = 9999 ] && [ \"\$(gsettings get $gnome mode)\" = \"'auto'\" ]"
check "so does KDE's proxy type" grep -qx "ProxyType=0" "$kioslaverc"
gsettings reset "$gnome.socks" port
sed -i 's/^ProxyType=0$/ProxyType=2/' "$kioslaverc"
check "and all the rest is back" restored

# kill -9: the journal keeps what was there; the next start puts it back
# at once, even while its server is away, and sets its own again once
# connected, so that its quit leaves the user's settings.
"$moletrail" up >/dev/null
check "up once more" wait_ours
stop_agent KILL
check "after kill -9 the journal is there" test -s "$journal"
check "and the settings are still the tunnel's" ours_socks
end_sessions
end_sshd
start_agent
check "a new start with the server away: waiting" wait_state waiting 10
check "and it put back what the killed one left, exactly" restored
start_sshd_again
check "the server back: connected" wait_state connected 25
check "and the tunnel again" wait_ours
quit_agent
check "quit: the user's settings are back exactly" restored

start_agent
check "again connected" wait_ours
stop_agent KILL
"$moletrail" settings --system-proxy off >/dev/null 2>&1
check "kill -9, then settings --system-proxy off: back exactly" restored

# Only listed domains through the tunnel: the auto-config file.
check "a domain list with a space is refused (status 2)" bash -c \
    "'$moletrail' settings --pac-domains 'a b' >/dev/null 2>&1; test \$? -eq 2"
check "so is one with a quote" bash -c \
    "'$moletrail' settings --pac-domains 'x.org\",alert(1)' >/dev/null 2>&1; test \$? -eq 2"
"$moletrail" settings --system-proxy pac --pac-domains example.org,Intra.Example >/dev/null
pac=$XDG_RUNTIME_DIR/moletrail/proxy.pac
start_agent
check "pac: connected" wait_state connected 20
ours_pac() {
    [ "$(gsettings get "$gnome" mode)" = "'auto'" ] &&
        [ "$(gsettings get "$gnome" autoconfig-url)" = "'file://$pac'" ] &&
        grep -qx "ProxyType=2" "$kioslaverc" &&
        grep -qx "Proxy Config Script=file://$pac" "$kioslaverc"
}
check "pac: the desktops read our auto-config file" wait_until 10 ours_pac
routes() {  # URL EXPECTED
    [ "$(pactester -p "$pac" -u "$1")" = "$2" ] && return 0
    echo "  $1: $(pactester -p "$pac" -u "$1" 2>&1), wanted $2" >&2
    return 1
}
check "pac: a listed domain's names go to the tunnel" routes http://www.example.org/ "SOCKS5 127.0.0.1:$socks_port"
check "pac: the listed domain itself (given in capitals)" routes https://intra.example/ "SOCKS5 127.0.0.1:$socks_port"
check "pac: another domain goes directly" routes http://example.com/ DIRECT
check "pac: a name that only ends the same goes directly" routes http://notexample.org/ DIRECT
"$moletrail" settings --system-proxy socks >/dev/null
check "switched to socks while connected: at once" wait_ours
check "and the auto-config file is gone" test ! -e "$pac"
quit_agent
check "quit: back exactly" restored

e2e_end
