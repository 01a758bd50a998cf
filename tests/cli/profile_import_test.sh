#!/usr/bin/env bash
# moletrail profile import-ssh-config against a sample configuration: each
# single-host entry becomes a profile with what ssh would use for it, its
# key imported; what a profile cannot hold is named; wildcard entries and
# refused names make no profile.
#   profile_import_test.sh MOLETRAIL
set -euo pipefail
moletrail=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../e2e/lib/check.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_STATE_HOME=$work/home/.local/state MOLETRAIL_KEYCHAIN=file:$work/keychain.plist
unset DISPLAY WAYLAND_DISPLAY MOLETRAIL_PREFERENCES
mkdir -p "$HOME/.ssh"
ssh-keygen -q -t ed25519 -N '' -C bastion -f "$HOME/.ssh/id_bastion"
cat >"$HOME/.ssh/config" <<'CONFIG'
Host bastion
    HostName bastion.example.org
    User ops
    Port 2222
    IdentityFile ~/.ssh/id_bastion
Host web
    HostName %h.internal
    LocalForward 5432 localhost:5432
    ForwardAgent yes
Host db
    HostName db.internal
    ProxyJump bastion
    DynamicForward 1080
Host lost
    IdentityFile ~/.ssh/missing
Host 7
    HostName seven.example
Host hops
    HostName hops.internal
    ProxyJump a.example,b.example
Host piped
    HostName piped.internal
    ProxyCommand nc %h %p
Host open
    LocalForward 0.0.0.0:8080 web:80
    RemoteForward 9000 localhost:3000
Host db2
    HostName db2.internal
    Port 2200
    ProxyJump admin@bastion:2022
Host db3
    HostName db3.internal
    Port 2201
    ProxyJump gateway
Host shared
    DynamicForward 0.0.0.0:1080
Host everywhere
    DynamicForward *:1081
Host *.example.org
    User web
Host *
    User fallback
Match exec true
    User matched
CONFIG

run() {  # ARGS...: prints the exit status; the output is in $work/out
    local status=0
    timeout 20 "$moletrail" "$@" </dev/null >"$work/out" 2>&1 || status=$?
    echo "$status"
}
# FIELD of the profile NAME in the list's JSON ("None" when absent); a
# field of its tunnel options as tunnel.FIELD, lists as JSON.
field() {  # NAME FIELD
    "$moletrail" profile list --json | python3 -c '
import json, sys
for p in json.load(sys.stdin):
    if p["name"] == sys.argv[1]:
        value = p
        for key in sys.argv[2].split("."):
            value = value.get(key)
        print(json.dumps(value) if isinstance(value, list) else value)' "$1" "$2"
}
said() { grep -qF -- "$1" "$work/out"; }

check "every entry is tried; one refused name makes status 1" test "$(run profile import-ssh-config)" = 1
check "a host with its name, port, user and key" \
    test "$(field bastion ssh_host) $(field bastion ssh_port) $(field bastion ssh_user) \
$(field bastion auth_method)" = "bastion.example.org 2222 ops 1"
check "... its key imported once, and used from the identities" \
    bash -c "'$moletrail' key list | grep -q id_bastion &&
             test \"\$('$moletrail' key list | wc -l)\" = 1 &&
             '$moletrail' profile list | grep -q 'bastion.*key $HOME/.ssh/identities/'"
check "%h is the host's name; the user of Host * applies" \
    test "$(field web ssh_host) $(field web ssh_user)" = "web.internal fallback"
check "what a profile cannot hold is named, not guessed" bash -c "
    grep -qF 'not carried over: ForwardAgent (line 9)' '$work/out' &&
    grep -qF 'not carried over: Match block (line 43)' '$work/out'"
check "a LocalForward is the profile's forward" test "$(field web tunnel.local_forwards)" = '["5432:localhost:5432"]'
check "ProxyJump is the profile's jump host, as ssh would reach it; DynamicForward its SOCKS port" \
    test "$(field db tunnel.jump) $(field db tunnel.local_port)" = "ops@bastion.example.org:2222 1080"
check "a jump host's own port and user win over its Host block's; the server keeps its Port" \
    test "$(field db2 tunnel.jump) $(field db2 ssh_port)" = "admin@bastion.example.org:2022 2200"
check "the server's Port is not the jump host's" \
    test "$(field db3 tunnel.jump) $(field db3 ssh_port)" = "fallback@gateway 2201"
for dynamic in shared:0.0.0.0:1080 everywhere:*:1081; do
    check "DynamicForward ${dynamic#*:} is named, not made a port on 127.0.0.1" bash -c "
        grep -qF 'not carried over: DynamicForward ${dynamic#*:} (' '$work/out' &&
        test '$(field "${dynamic%%:*}" tunnel.local_port)' = None"
done
check "a forward bound to every address is named with the reason; the other is carried" bash -c "
    grep -qF 'not carried over: LocalForward 0.0.0.0:8080:web:80 (' '$work/out' &&
    test '$(field open tunnel.remote_forwards)' = '[\"9000:localhost:3000\"]'"
check "a host behind two jump hosts is not imported, and says why" \
    said "hops: not imported: its ProxyJump a.example,b.example cannot be a profile's jump host (a profile has one jump host)"
check "a host reached through a ProxyCommand is not imported, and says why" \
    said "piped: not imported: it is reached through ProxyCommand nc %h %p, which a profile cannot hold"
check "a missing key file is named; the profile logs in by password" \
    bash -c "grep -qF 'IdentityFile $HOME/.ssh/missing (no such file)' '$work/out' &&
             test '$(field lost auth_method)' = 0"
check "a name that reads as an index is refused with the reason" \
    said "7: not imported: the profile name '7' is a number"
check "wildcard entries make no profile" \
    test "$("$moletrail" profile list --json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')" = 9

check "a second import of a host says that a profile of that name exists" \
    bash -c "test \"\$('$moletrail' profile import-ssh-config web >'$work/out' 2>&1; echo \$?)\" = 1 &&
             grep -qF 'web: not imported: a profile of that name exists' '$work/out'"
check "a host without an entry is named" \
    bash -c "test \"\$('$moletrail' profile import-ssh-config nosuch >'$work/out' 2>&1; echo \$?)\" = 1 &&
             grep -qF 'nosuch: not imported: no Host entry names it' '$work/out'"
check "a configuration that is not there is named" \
    bash -c "test \"\$('$moletrail' profile import-ssh-config --file '$work/none' 2>&1 >/dev/null)\" = \
             'moletrail: there is no ssh client configuration at $work/none'"
printf 'Host x\n  HostName "open\n' >"$work/broken"
check "a line that cannot be read is named with its number" \
    bash -c "'$moletrail' profile import-ssh-config --file '$work/broken' >'$work/out' 2>&1;
             grep -qF '$work/broken: line 2: a quote is not closed' '$work/out'"

echo "$failures failed"
[ "$failures" -eq 0 ]
