#!/usr/bin/env bash
# moletrail profile edit against a table of changes: each valid one is
# stored under the profile's id and place, with its password still the one
# askpass-helper hands to ssh; each refused one says why, ends with status 1
# (2 for a usage mistake) and changes neither the profiles nor the keychain.
#   profile_edit_test.sh MOLETRAIL ASKPASS_HELPER
set -euo pipefail
moletrail=$1 askpass=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../e2e/lib/check.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_STATE_HOME=$work/home/.local/state MOLETRAIL_KEYCHAIN=file:$work/keychain.plist
unset DISPLAY WAYLAND_DISPLAY MOLETRAIL_PREFERENCES
mkdir -p "$HOME"
prefs=$XDG_CONFIG_HOME/moletrail/com.quillmoor.moletrail.plist
ssh-keygen -q -t ed25519 -N '' -C edit -f "$work/id_edit"

run() {  # ARGS...: moletrail detached and bounded; prints its exit status
    local status=0
    timeout 20 setsid -w "$moletrail" "$@" </dev/null >"$work/out" 2>&1 || status=$?
    echo "$status"
}
digest() { cat "$prefs" "$work/keychain.plist" 2>/dev/null | sha256sum; }
# FIELD of the profile NAME in the list's JSON ("None" when absent).
field() {  # NAME FIELD
    "$moletrail" profile list --json --show-secrets | python3 -c '
import json, sys
for p in json.load(sys.stdin):
    if p["name"] == sys.argv[1]:
        print(p.get(sys.argv[2]))' "$1" "$2"
}
# The password askpass-helper answers ssh with for profile NAME (its lock
# file, which keeps it from answering twice in a row, removed).
answer_of() {  # NAME
    MOLETRAIL_SERVER_INFO=$("$moletrail" seal "$1") MOLETRAIL_USER_HOME=$HOME \
        timeout 20 "$askpass" "password: " </dev/null 2>/dev/null || true
    rm -f "$HOME/.moletrail_askpass_lock"
}
keychain_items() {
    python3 -c '
import plistlib, sys
print(" ".join(sorted("%s@%s:%s" % (i["account"], i["server"], i["port"])
                      for i in plistlib.load(open(sys.argv[1], "rb"))["items"]
                      if "server" in i)))' \
        "$work/keychain.plist"
}
# A fresh store with the profile "base" (ann@a.example, password pw-a),
# made with ARGS... besides.
fresh() {
    rm -rf "$XDG_CONFIG_HOME" "$work/keychain.plist"
    "$moletrail" profile add --host a.example --user ann --name base "$@" >/dev/null
    printf 'pw-a\n' | "$moletrail" password set base >/dev/null
    base_id=$(field base proxy_id)
}

echo "== valid changes: stored, the id and the place kept, the password usable"
# NAME | ARGS OF THE BASE PROFILE | ARGS OF THE EDIT | FIELD=VALUE ... | KEYCHAIN ITEMS
while IFS='|' read -r name base_args edit_args expected items; do
    [ -n "$name" ] || continue
    eval "base_args=($base_args) edit_args=($edit_args)"
    fresh "${base_args[@]}"
    status=$(printf 'pp\n' | "$moletrail" profile edit base "${edit_args[@]}" >"$work/out" 2>&1 &&
        echo 0 || echo $?)
    edited() {
        local pair profile=base
        [ "$status" = 0 ] || { cat "$work/out"; return 1; }
        [[ " ${edit_args[*]} " == *" --name renamed "* ]] && profile=renamed
        [ "$(field "$profile" proxy_id)" = "$base_id" ] && [ "$(field "$profile" index)" = 0 ] ||
            return 1
        for pair in $expected; do
            if [ "$(field "$profile" "${pair%%=*}")" != "${pair#*=}" ]; then
                echo "  ${pair%%=*}: $(field "$profile" "${pair%%=*}"), wanted ${pair#*=}"
                return 1
            fi
        done
        [ "$(keychain_items)" = "$items" ] || { echo "  keychain: $(keychain_items)"; return 1; }
        # A key's passphrase has no server entry; a password profile's
        # entry answers with the password.
        [ -z "$items" ] || [ "$(field "$profile" auth_method)" = 1 ] ||
            [ "$(answer_of "$profile")" = pw-a ]
    }
    check "$name" edited
done <<TABLE
server and port; the password moves||--host b.example --port 2222|ssh_host=b.example ssh_port=2222|ann@b.example:2222
user; the password moves||--user bob|ssh_user=bob ssh_host=a.example|bob@a.example:22
a relay with a login||--proxy http --proxy-host p.example --proxy-port 3128 --proxy-user pu --proxy-password-stdin|proxy_command=1 proxy_command_type=2 proxy_command_host=p.example proxy_command_port=3128 proxy_command_username=pu proxy_command_password=pp|ann@a.example:22
the relay's port alone|--proxy socks5 --proxy-host p.example --proxy-port 1080|--proxy-port 1081|proxy_command_host=p.example proxy_command_port=1081|ann@a.example:22
no relay any more|--proxy socks5 --proxy-host p.example --proxy-port 1080 --proxy-user pu|--proxy none|proxy_command=None proxy_command_host=None proxy_command_username=None|ann@a.example:22
the relay's login removed|--proxy socks5 --proxy-host p.example --proxy-port 1080 --proxy-user pu|--proxy-user ''|proxy_command=1 proxy_command_auth=None proxy_command_username=None|ann@a.example:22
a key file|--share|--key $work/id_edit --no-share|auth_method=1 privatekey_path=$work/id_edit lan_share=None|ann@a.example:22
back to the password; the key's passphrase stays|--key $work/id_edit|--auth password|auth_method=0 privatekey_path=None|
a name and sharing||--name renamed --share|lan_share=1|ann@a.example:22
TABLE

echo "== a moved password: another profile's entry is kept, one still used stays"
taken() {
    fresh
    "$moletrail" profile add --host b.example --user ann --name other >/dev/null
    printf 'pw-b\n' | "$moletrail" password set other >/dev/null
    "$moletrail" profile edit base --host b.example >"$work/out" &&
        grep -q "the password stored for ann@b.example:22 already is kept" "$work/out" &&
        [ "$(answer_of base)" = pw-b ] && [ "$(keychain_items)" = "ann@b.example:22" ]
}
check "a password stored for the new server already is kept; the old entry goes" taken
shared() {
    fresh
    "$moletrail" profile add --host a.example --user ann --name twin >/dev/null
    "$moletrail" profile edit base --host b.example >/dev/null &&
        [ "$(answer_of base)" = pw-a ] && [ "$(answer_of twin)" = pw-a ] &&
        [ "$(keychain_items)" = "ann@a.example:22 ann@b.example:22" ]
}
check "the old entry stays while another profile uses it" shared
readonly_keychain() {
    fresh
    chmod a-w "$work/keychain.plist"
    local before status
    before=$(digest)
    status=$(run profile edit base --host b.example)
    chmod u+w "$work/keychain.plist"
    cat "$work/out"
    [ "$status" = 1 ] && [ "$(digest)" = "$before" ] &&
        grep -q "^moletrail: the stored password could not be moved to ann@b.example:22 in the keychain file .*read-only.*; nothing was changed" "$work/out" &&
        [ "$(answer_of base)" = pw-a ]
}
check "a keychain that cannot take the moved password: nothing changed, one line why" \
    readonly_keychain
key_kept() {
    fresh --key "$work/id_edit"
    printf 'phrase\n' | "$moletrail" password set base >/dev/null
    "$moletrail" profile edit base --host b.example --user bob >/dev/null &&
        [ "$(field base privatekey_path)" = "$work/id_edit" ] &&
        python3 -c '
import plistlib, sys
items = plistlib.load(open(sys.argv[1], "rb"))["items"]
sys.exit(not any(i["data"] == b"phrase" for i in items))' "$work/keychain.plist"
}
check "a key's passphrase stays with the key when the server changes" key_kept

echo "== refused input: its message, and nothing changed"
fresh
"$moletrail" profile add --host c.example --user cy --name other >/dev/null
# STATUS | MESSAGE (grep -E) | ARGS OF THE EDIT
while IFS='|' read -r expected message edit_args; do
    [ -n "$expected" ] || continue
    eval "edit_args=($edit_args)"
    before=$(digest)
    refused() {
        local status
        status=$(run profile "${edit_args[@]}")
        [ "$status" = "$expected" ] && [ "$(digest)" = "$before" ] &&
            grep -qE -- "$message" "$work/out" || { echo "  status $status: $(cat "$work/out")"; return 1; }
    }
    check "${edit_args[*]}" refused
done <<TABLE
1|^moletrail: the server 'a b' is not a host name|edit base --host 'a b'
1|^moletrail: the server .* is not a host name|edit base --host '-oProxyCommand=touch $work/pwned'
1|not valid UTF-8 text; nothing was changed|edit base --host $'caf\xe9.example'
2|give the user with --user ann and the port with --port 2222, and c.example alone|edit base --host ann@c.example:2222
2|--port: '0' is not a number from 1 to 65535|edit base --port 0
2|--port: '70000' is not a number from 1 to 65535|edit base --port 70000
1|^moletrail: the user name is empty|edit base --user ''
1|^moletrail: the user name '-oProxyCommand=x' is not valid|edit base --user -oProxyCommand=x
1|^moletrail: the user name 'u;touch x' is not valid|edit base --user 'u;touch x'
1|^moletrail: key authentication needs a key|edit base --auth key
1|^moletrail: a key goes with key authentication|edit base --auth password --key $work/id_edit
1|neither a key file nor an imported key|edit base --key $work/missing
1|is not a private key file|edit base --key $work/id_edit.pub
1|^moletrail: --server-password-stdin is for a key profile \(--key\)|add --host d.example --server-password-stdin
1|^moletrail: nothing on standard input|add --host d.example --key $work/id_edit --server-password-stdin
2|--proxy-password-stdin excludes --server-password-stdin|add --host d.example --key $work/id_edit --server-password-stdin --proxy-password-stdin
1|need a relay proxy type|edit base --proxy-port 1080
1|^moletrail: a relay proxy needs its host and port|edit base --proxy socks5 --proxy-port 1080
1|^moletrail: the proxy host 'p;x' is not a host name|edit base --proxy socks5 --proxy-host 'p;x' --proxy-port 1
2|--proxy: .*bogus|edit base --proxy bogus
2|--share excludes --no-share|edit base --share --no-share
1|the profile name '7' is a number|edit base --name 7
1|other|edit base --name other
2|^moletrail: nothing to change|edit base
1|^moletrail: no profile 'nosuch'|edit nosuch --host x.example
1|^moletrail: the forward '\*:8080:web:80' binds an address other machines reach|edit base --local-forward '*:8080:web:80'
1|^moletrail: the forward '0.0.0.0:9000:web:80' binds an address other machines reach|add --host d.example --remote-forward 0.0.0.0:9000:web:80
2|--local-forward: the forward '-oProxyCommand=x:1:w:1' starts with '-'|edit base --local-forward -oProxyCommand=x:1:w:1
2|--local-forward: the forward 'web:80' is not \[BIND:\]PORT:HOST:HOSTPORT|edit base --local-forward web:80
2|--remote-forward: the forward '70000:web:80' has a port outside 1-65535|edit base --remote-forward 70000:web:80
2|--local-forward: the forward '8080:web;id:80' holds a character|edit base --local-forward '8080:web;id:80'
1|^moletrail: a jump host and a relay proxy cannot both lead to the server|add --host d.example --jump bastion --proxy socks5 --proxy-host p.example --proxy-port 1080
1|^moletrail: a jump host and a relay proxy cannot both lead to the server|edit base --jump bastion --proxy socks5 --proxy-host p.example --proxy-port 1080
2|--jump: the jump host 'a;b@bastion': the user name 'a;b' is not valid|edit base --jump 'a;b@bastion'
2|--jump: the jump host 'bastion:0' has a port outside 1-65535|edit base --jump bastion:0
1|^moletrail: the jump host 'a.example' is the server itself|edit base --jump a.example
1|^moletrail: a profile without SOCKS \(--no-socks\) needs a forward|add --host d.example --no-socks
1|^moletrail: a profile without SOCKS \(--no-socks\) needs a forward|edit base --no-socks
1|^moletrail: the local forward '7001:web:80' listens on port 7001, the profile's SOCKS port|edit base --local-port 7001 --local-forward 7001:web:80
2|--local-port: the local port is 1-65535 or 'default'|edit base --local-port 0
2|--no-socks excludes --socks|edit base --socks --no-socks
TABLE
check "nothing above made a marker file" test ! -e "$work/pwned"

latin1_proxy_password() {
    local before status=0
    "$moletrail" profile edit base --proxy socks5 --proxy-host p.example --proxy-port 1080 \
        --proxy-user pu >/dev/null
    before=$(digest)
    printf 'p\xe4ss\n' | timeout 20 "$moletrail" profile edit base --proxy-password-stdin \
        >"$work/out" 2>&1 || status=$?
    [ "$status" = 1 ] && [ "$(digest)" = "$before" ] && grep -q 'UTF-8' "$work/out"
}
check "a relay password that is not UTF-8" latin1_proxy_password
server_password_on_add() {
    fresh
    local id
    id=$("$moletrail" profile add --host d.example --user dee --name dee --key "$work/id_edit" \
        --server-password-stdin <<<"pw-d" 2>"$work/out") || return 1
    [ "$id" = "$(field dee proxy_id)" ] && grep -q "^password stored for dee@d.example" "$work/out" &&
        [ "$(keychain_items)" = "ann@a.example:22 dee@d.example:22" ] &&
        "$moletrail" password delete --server "$id" >/dev/null &&
        [ "$(keychain_items)" = "ann@a.example:22" ]
}
check "a key profile added with its server's password: the id alone on stdout, the password stored as the server's" \
    server_password_on_add

echo "== the tunnel's options: set, shown, and back to the defaults"
tunnel_of() {  # NAME
    "$moletrail" profile list --json | python3 -c '
import json, sys
for p in json.load(sys.stdin):
    if p["name"] == sys.argv[1]:
        print(json.dumps(p["tunnel"], sort_keys=True))' "$1"
}
tunnel_round_trip() {
    fresh --local-forward 8080:web:80
    "$moletrail" profile edit base --local-forward '[::1]:8081:[fe80::1]:81' \
        --local-forward 8082:db:5432 --remote-forward 9000:localhost:3000 --jump bob@bastion:2222 \
        --no-socks --local-port 7001 >/dev/null || return 1
    [ "$(tunnel_of base)" = '{"jump": "bob@bastion:2222", "local_forwards": ["[::1]:8081:[fe80::1]:81", "8082:db:5432"], "local_port": 7001, "remote_forwards": ["9000:localhost:3000"], "socks": false}' ] ||
        { echo "  $(tunnel_of base)"; return 1; }
    "$moletrail" profile list | grep -q "via jump bob@bastion:2222  port 7001  no SOCKS  -L \[::1\]:8081" ||
        return 1
    "$moletrail" profile edit base --no-forwards --jump '' --socks --local-port default \
        >/dev/null || return 1
    [ "$(tunnel_of base)" = '{"jump": null, "local_forwards": [], "local_port": null, "remote_forwards": [], "socks": true}' ] &&
        python3 -c '
import plistlib, sys
sys.exit(plistlib.load(open(sys.argv[1], "rb")).get("profile_tunnels", {}) != {})' "$prefs"
}
check "forwards, a jump host, no SOCKS and a local port; then all back" tunnel_round_trip
only_given() {
    fresh --local-forward 8080:web:80 --remote-forward 9000:localhost:3000
    "$moletrail" profile edit base --no-forwards --remote-forward 9001:localhost:3001 >/dev/null ||
        return 1
    [ "$(tunnel_of base)" = '{"jump": null, "local_forwards": [], "local_port": null, "remote_forwards": ["9001:localhost:3001"], "socks": true}' ] ||
        { echo "  $(tunnel_of base)"; return 1; }
}
check "--no-forwards with forwards given keeps only those (as the profile window saves)" only_given
shared_bind() {
    fresh --share
    "$moletrail" profile edit base --local-forward '*:8080:web:80' >/dev/null &&
        ! "$moletrail" profile edit base --no-share 2>"$work/out" &&
        grep -q "binds an address other machines reach" "$work/out"
}
check "a shared profile may bind every address, and cannot stop sharing while it does" shared_bind
# Sharing for every profile ('settings --share') stops only while no profile
# that is not shared by itself holds a forward other machines reach; the
# refusal names the profile and leaves the setting on.
# NAME | ARGS OF THE BASE PROFILE | refused or accepted
while IFS='|' read -r name base_args expected; do
    [ -n "$name" ] || continue
    eval "base_args=($base_args)"
    share_off() {
        fresh
        "$moletrail" settings --share on >/dev/null 2>&1 &&
            "$moletrail" profile edit base "${base_args[@]}" >/dev/null || return 1
        if [ "$expected" = refused ]; then
            ! "$moletrail" settings --share off >"$work/out" 2>&1 &&
                grep -q "the profile 'base' has the forward" "$work/out" &&
                "$moletrail" settings | grep -q "^share: *on" ||
                { cat "$work/out"; return 1; }
        else
            "$moletrail" settings --share off >"$work/out" 2>&1 &&
                "$moletrail" settings | grep -q "^share: *off" || { cat "$work/out"; return 1; }
        fi
    }
    check "settings --share off: $name: $expected" share_off
done <<'EOF2'
a local forward on every address|--local-forward '*:8080:web:80'|refused
a remote forward on a LAN address|--remote-forward '192.168.1.5:9000:localhost:22'|refused
a forward on a host name|--local-forward 'lan.example:8080:web:80'|refused
a loopback forward|--local-forward '127.0.0.1:8080:web:80' --remote-forward '[::1]:9000:localhost:22'|accepted
a profile shared by itself|--share --local-forward '*:8080:web:80'|accepted
EOF2
removed_with_profile() {
    fresh --jump bastion
    "$moletrail" profile remove base >/dev/null
    [ "$(python3 -c '
import plistlib, sys
print(len(plistlib.load(open(sys.argv[1], "rb")).get("profile_tunnels", {})))' "$prefs")" = 0 ]
}
check "removing the profile removes its tunnel options" removed_with_profile
jump_password_kept_while_used() {
    fresh --jump bastion:2222
    "$moletrail" profile add --host c.example --user ann --jump bastion:2222 --name twin >/dev/null
    printf 'pw-j\n' | "$moletrail" password set base --jump >/dev/null
    [ "$(keychain_items)" = "ann@a.example:22 ann@bastion:2222" ] || return 1
    printf 'pw-x\n' | "$moletrail" password delete twin --jump >/dev/null
    [ "$(keychain_items)" = "ann@a.example:22" ] || return 1
    printf 'pw-j\n' | "$moletrail" password set base --jump >/dev/null
    "$moletrail" profile remove base >/dev/null
    [ "$(keychain_items)" = "ann@bastion:2222" ] || { echo "  $(keychain_items)"; return 1; }
    "$moletrail" profile remove twin >"$work/out"
    grep -q "its jump host's password" "$work/out" && [ -z "$(keychain_items)" ]
}
check "the jump host's password: set, deleted, kept while another profile's jump host uses it" \
    jump_password_kept_while_used

echo "$failures failed"
[ "$failures" -eq 0 ]
