#!/usr/bin/env bash
# The moletrail front end and askpass-helper against concurrent writers,
# hostile input and hostile files, as an ordinary user meets them.
#   hardening_test.sh MOLETRAIL ASKPASS_HELPER
set -euo pipefail
moletrail=$1 askpass=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../e2e/lib/check.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export MOLETRAIL_KEYCHAIN=file:$work/keychain.plist
unset DISPLAY WAYLAND_DISPLAY MOLETRAIL_PREFERENCES
mkdir -p "$HOME"
prefs=$XDG_CONFIG_HOME/moletrail/com.quillmoor.moletrail.plist

# Runs moletrail detached from any terminal, bounded in time, so that a
# hang fails the check instead of the run; prints its exit status.
run() {
    local status=0
    timeout 20 setsid -w "$@" </dev/null >"$work/out" 2>&1 || status=$?
    echo "$status"
}
count_json() { python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'; }
digest() {  # a special file is never read: it could block
    if [ -f "$1" ]; then sha256sum "$1" | cut -d' ' -f1; else stat -c '%F' "$1"; fi
}

echo "== concurrent writers keep every record"
for i in $(seq 50); do "$moletrail" profile add --host "h$i.example" --user u >/dev/null & done
wait
check "50 parallel profile add keep 50 profiles" \
    test "$("$moletrail" profile list --json | count_json)" = 50
mkdir -p "$work/keys"
for i in $(seq 20); do ssh-keygen -q -t ed25519 -N '' -C "k$i" -f "$work/keys/id$i"; done
for i in $(seq 20); do "$moletrail" key import "$work/keys/id$i" >/dev/null & done
wait
check "20 parallel key import keep 20 records" \
    test "$("$moletrail" key list --json | count_json)" = 20
check "and 20 key copies, none orphaned" test "$(ls "$HOME/.ssh/identities" | wc -l)" = 20
for i in $(seq 0 49); do printf 'secret%s\n' "$i" | "$moletrail" password set "$i" >/dev/null & done
wait
check "50 parallel password set keep 50 items" test "$(python3 -c '
import plistlib, sys
print(len(plistlib.load(open(sys.argv[1], "rb"))["items"]))' "$work/keychain.plist")" = 50

echo "== hostile names are refused where they enter, nothing written"
before=$(digest "$prefs")
refused() {  # ARGS... : exit 1, store unchanged, no marker file
    [ "$(run "$moletrail" "$@")" = 1 ] && [ "$(digest "$prefs")" = "$before" ] &&
        [ ! -e "$work/pwned" ] && grep -q '^moletrail: ' "$work/out"
}
for host in "\$(touch $work/pwned)" "-oProxyCommand=touch $work/pwned" 'a b' "a'b" 'a%h'; do
    check "server host '$host'" refused profile add --host "$host"
    check "proxy host '$host'" refused profile add --host h --proxy socks5 --proxy-host "$host" \
        --proxy-port 1080
done
for user in "-oProxyCommand=touch $work/pwned" "u -oProxyCommand=touch $work/pwned" \
    "u;touch $work/pwned" "o'brien" 'u\' $'a\tb' $'a\xc2\x9b'; do
    check "user '$user'" refused profile add --host h --user "$user"
done
latin1_password() {
    printf 'p\xe4ss\n' | timeout 20 "$moletrail" profile add --host h --proxy socks5 \
        --proxy-host p --proxy-port 1080 --proxy-user u --proxy-password-stdin >"$work/out" 2>&1
    [ $? = 1 ] && [ "$(digest "$prefs")" = "$before" ] && grep -q 'UTF-8' "$work/out"
}
check "a proxy password that is not UTF-8" latin1_password
check "a host that is not UTF-8" refused profile add --host $'caf\xe9.example'
cp "$work/keys/id1" "$work/keys/"$'caf\xe9'
check "a key file name that is not UTF-8" refused key import "$work/keys/"$'caf\xe9'
latin1_secret() {
    printf 'p\xe4ss\n' | timeout 20 "$moletrail" password set 0 >"$work/out" 2>&1
    [ $? = 1 ] && grep -q 'UTF-8' "$work/out"
}
check "a password that is not UTF-8" latin1_secret

echo "== a stored hostile profile never reaches ssh or a shell"
# The legacy layout is how such a profile can still arrive.
mkdir -p "$work/bin"
cat >"$work/bin/ssh" <<WRAPPER
#!/bin/sh
printf '%s\n' "\$@" >"$work/ssh-argv"
exit 255
WRAPPER
chmod +x "$work/bin/ssh"
legacy() {  # PROXY_HOST USER
    rm -f "$prefs"
    cat >"$prefs" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>remote_host</key><string>h.example</string>
<key>login_name</key><string>$2</string>
<key>proxy_command</key><integer>1</integer>
<key>proxy_command_host</key><string>$1</string>
</dict></plist>
PLIST
    "$moletrail" migrate >/dev/null
}
legacy "\$(touch $work/pwned)" u
check "a hostile legacy proxy host is refused by connect" \
    test "$(PATH=$work/bin:$PATH run "$moletrail" connect --port 47001)" = 1
check "with a reason" grep -q 'proxy host' "$work/out"
check "and ssh never started" test ! -e "$work/ssh-argv"
legacy p.example -oProxyCommand=x
check "a legacy user that ssh would read as an option is refused" \
    test "$(PATH=$work/bin:$PATH run "$moletrail" connect --port 47001)" = 1
check "and ssh never started" test ! -e "$work/ssh-argv"
legacy p.example "ann lee"
# A stored password: without one, and with nothing to ask on, ssh is not started.
printf 'pw' | "$moletrail" password set >/dev/null
PATH=$work/bin:$PATH run "$moletrail" connect --port 47001 >/dev/null
check "ssh gets '--' before the destination" \
    test "$(tail -n 2 "$work/ssh-argv" | tr '\n' ' ')" = "-- ann lee@h.example "
check "the ProxyCommand reaches ssh as one argument" \
    grep -qx -- "-oProxyCommand=\".*\" -d -w 8 -5 -S p.example:1080 %h %p" "$work/ssh-argv"
check "no marker file was created by anything above" test ! -e "$work/pwned"

echo "== hostile files: one clear line, no hang, no crash, bytes untouched"
deep_xml() {
    python3 -c 'import sys; n=int(sys.argv[1]); sys.stdout.write("<?xml version=\"1.0\"?><plist>" + "<array>"*n + "</array>"*n + "</plist>")' "$1"
}
deep_binary() {
    python3 -c '
import struct, sys
n = int(sys.argv[1]); body = bytearray(b"bplist00"); offsets = []
for i in range(n):
    offsets.append(len(body))
    body += (b"\xa1" + struct.pack(">I", i + 1)) if i + 1 < n else b"\xa0"
table = len(body)
for o in offsets: body += struct.pack(">I", o)
body += bytes(6) + bytes([4, 4]) + struct.pack(">QQQ", n, 0, table)
sys.stdout.buffer.write(body)' "$1"
}
hostile_prefs() {  # NAME: the file at $prefs is hostile
    local status sum
    sum=$(digest "$prefs")
    status=$(run "$moletrail" profile list)
    [ "$status" = 1 ] && grep -q '^moletrail: ' "$work/out" &&
        [ "$(digest "$prefs")" = "$sum" ]
}
rm -f "$prefs"; deep_xml 30000 >"$prefs"
check "a preference file nested 30000 deep" hostile_prefs
rm -f "$prefs"; deep_binary 100000 >"$prefs"
check "a binary preference file nested 100000 deep" hostile_prefs
rm -f "$prefs"; mkfifo "$prefs"
check "a FIFO as preference file" hostile_prefs
rm -f "$prefs"

"$moletrail" profile add --host h.example --user u >/dev/null
sealed=$("$moletrail" seal)
askpass_with_keychain() {  # KEYCHAIN_FILE: exit 1 within the bound, no crash
    local status=0
    MOLETRAIL_KEYCHAIN=file:$1 MOLETRAIL_SERVER_INFO=$sealed MOLETRAIL_USER_HOME=$HOME \
        timeout 20 setsid -w "$askpass" "u@h.example's password: " </dev/null >"$work/out" 2>&1 ||
        status=$?
    rm -f "$HOME/.moletrail_askpass_lock"
    [ "$status" = 1 ]
}
check "askpass-helper with /dev/zero as keychain" askpass_with_keychain /dev/zero
deep_xml 30000 >"$work/deep-keychain.plist"
check "askpass-helper with a keychain nested 30000 deep" askpass_with_keychain "$work/deep-keychain.plist"
deep_binary 100000 >"$work/deep-keychain.bin"
check "askpass-helper with a binary keychain nested 100000 deep" \
    askpass_with_keychain "$work/deep-keychain.bin"
mkfifo "$work/fifo"
check "askpass-helper with a FIFO as keychain" askpass_with_keychain "$work/fifo"
check "key import /dev/zero" test "$(run "$moletrail" key import /dev/zero)" = 1
check "key import of a FIFO" test "$(run "$moletrail" key import "$work/fifo")" = 1
rm -f "$HOME/.moletrail_decrypt_lock"; mkfifo "$HOME/.moletrail_decrypt_lock"
check "sealing with a FIFO as the sealing lock file ends" \
    test "$(run "$moletrail" seal)" != 124
rm -f "$HOME/.moletrail_decrypt_lock"

echo "== askpass-helper's entry"
yes_no() {
    [ "$(env -i "$askpass" 'Are you sure you want to continue connecting (yes/no)? ')" = YES ]
}
check "a yes/no question is answered without any hand-over" yes_no
cp "$askpass" "$work/lonely-askpass"
lonely() {
    local status=0
    MOLETRAIL_SERVER_INFO=$sealed MOLETRAIL_USER_HOME=$HOME "$work/lonely-askpass" 'password: ' \
        >"$work/out" 2>&1 </dev/null || status=$?
    [ "$status" = 1 ] && grep -q 'moletrail-askpass.so is missing' "$work/out"
}
check "without its body beside it, no answer and a line that says why" lonely

echo "== usage: named mistakes, status 2, help and version"
usage() {  # EXPECTED_STATUS PATTERN ARGS...
    local expected=$1 pattern=$2 status
    shift 2
    status=$(run "$moletrail" "$@")
    [ "$status" = "$expected" ] && grep -q -- "$pattern" "$work/out"
}
check "a mistyped command is named, with the nearest" \
    usage 2 "unknown command 'conect'; did you mean 'connect'?" conect
check "a mistyped subcommand" usage 2 "unknown command 'lsit' for 'profile'; did you mean 'list'?" \
    profile lsit
check "a mistyped option" usage 2 "unknown option '--hots'; did you mean '--host'?" \
    profile add --hots x
check "a command group without its command" usage 2 "'key' needs a command" key
check "a missing option" usage 2 "--host is required" profile add
check "no command shows the help" usage 0 "Usage: moletrail" 
check "a command group's help" usage 0 "forget-host-key" profile --help
check "--version" usage 0 "^moletrail [0-9]" --version
check "a port out of range" usage 2 "--port" connect --port 99999
check "--host user@host names --user" \
    usage 2 "give the user with --user 'ann lee', and h.example alone" \
    profile add --host "ann lee@h.example"
check "--host host:port names --port" usage 2 "give the port with --port 2222, and h.example alone" \
    profile add --host h.example:2222
check "--proxy-host user@[v6]:port names both" \
    usage 2 "give the user with --proxy-user u and the port with --proxy-port 1080, and \[::1\]" \
    profile add --host h --proxy socks5 --proxy-host "u@[::1]:1080" --proxy-port 1
check "an IPv6 address is a host" \
    usage 0 "" --preferences "$work/v6.plist" profile add --host fe80::1:22 --user u
help_pages() {  # every help page, top-level first, with its command as a header
    local command entry
    echo "# moletrail"
    "$moletrail" --help
    for command in $("$moletrail" --help | sed -n '/^Subcommands:/,/^$/p;/^Advanced:/,/^$/p' |
        awk '!/:$/ && NF { print $1 }'); do
        echo "# $command"
        "$moletrail" "$command" --help
        for entry in $("$moletrail" "$command" --help | sed -n '/^Subcommands:/,/^$/p' |
            awk 'NR > 1 && NF { print $1 }'); do
            echo "# $command $entry"
            "$moletrail" "$command" "$entry" --help
        done
    done
}
help_wording() {
    help_pages >"$work/help"
    # seal, unseal and migrate are listed apart from the daily commands.
    [ "$(sed -n '/^Advanced:/,/^$/p' "$work/help" | awk 'NR > 1 && NF { print $1 }' |
        paste -sd,)" = seal,unseal,migrate ] || return 1
    ! sed -n '/^Subcommands:/,/^$/p' "$work/help" | grep -qE '^  (seal|unseal|migrate) ' || return 1
    # Profiles are profiles on every page. The exit statuses are a footer of
    # the first page only; 'key test' gives its own on its own lines.
    ! grep -n 'proxy_id' "$work/help" || return 1
    [ "$(grep -c '^# ' "$work/help")" -gt 20 ] &&
        [ "$(awk '/^# /{page=$0} /Exit status/{print page}' "$work/help" | paste -sd,)" = \
            "# moletrail,# key,# key test" ] &&
        ! grep -q "'key test'" "$work/help"
}
check "the help: Advanced commands apart, 'profile' for proxy_id, no key test footer" help_wording
low_port() {  # an ordinary user cannot bind below 1024
    local drop=()
    # Root without the capability to bind low ports meets what a user meets.
    [ "$(id -u)" = 0 ] && drop=(setpriv --bounding-set=-net_bind_service)
    [ "$(run "${drop[@]}" "$moletrail" connect --port 80)" = 1 ] &&
        grep -q "local port 80 needs privileges" "$work/out"
}
check "a privileged port is named as such" low_port
# The library's own log lines go to the log, shown with -v only.
echo garbage >"$work/damaged-keychain.plist"
quiet_log() {
    printf 'pw\n' | "$moletrail" --keychain "file:$work/damaged-keychain.plist" password set \
        >/dev/null 2>"$work/err" && return 1
    # The one line gives the reason; -v is not needed to learn it.
    [ "$(wc -l <"$work/err")" = 1 ] && grep -q "^moletrail: .*keychain file .* cannot be read" "$work/err" &&
        ! grep -q -- "-v" "$work/err" || return 1
    printf 'pw\n' | "$moletrail" -v --keychain "file:$work/damaged-keychain.plist" password set \
        >/dev/null 2>"$work/err"
    grep -q "moletrail\[[0-9]*\]: The keychain file .* cannot be read" "$work/err"
}
check "library log lines only with -v; one line without" quiet_log
check "a bad --keychain is named in its own terms" usage 2 "\-\-keychain: 'bogus' is not a keychain" \
    --keychain bogus password set
check "profile list --json leaves the proxy password out" bash -c "
    printf 'pw\n' | '$moletrail' profile add --host s.example --proxy socks5 --proxy-host p.example \
        --proxy-port 1080 --proxy-user u --proxy-password-stdin >/dev/null &&
    ! '$moletrail' profile list --json | grep -q proxy_command_password &&
    '$moletrail' profile list --json --show-secrets | grep -q '\"proxy_command_password\": \"pw\"' &&
    '$moletrail' profile list --json | grep -q '\"active\": true'"

echo "== keys are private keys; removing a profile keeps the one in use and drops lone secrets"
ssh-keygen -q -t ed25519 -N 'a phrase' -C locked -f "$work/keys/locked"
check "a public key is refused" usage 1 "not a private key" key import "$work/keys/id1.pub"
check "a file that is no key is refused" usage 1 "not a private key" key import /etc/hostname
ssh-keygen -q -t ed25519 -N '' -C open -f "$work/keys/open"
"$moletrail" key import "$work/keys/open" >/dev/null
check "the same key twice is named" usage 1 "already imported as 'open'" key import "$work/keys/open"
protected_key() {
    "$moletrail" key import "$work/keys/locked" >/dev/null &&
        "$moletrail" key list --json | python3 -c '
import json, sys
keys = {k["key_name"]: k for k in json.load(sys.stdin)}
sys.exit(0 if keys["locked"]["encrypted"] is True and keys["open"]["encrypted"] is False else 1)'
}
check "key list --json says which keys need a passphrase" protected_key
removal() {
    export MOLETRAIL_PREFERENCES=$work/removal.plist
    local first second
    first=$("$moletrail" profile add --host one.example --user u)
    second=$("$moletrail" profile add --host two.example --user u)
    "$moletrail" profile add --host one.example --user u >/dev/null
    printf 'pw1\n' | "$moletrail" password set "$first" >/dev/null
    printf 'pw2\n' | "$moletrail" password set "$second" >/dev/null
    "$moletrail" profile use "$second" >/dev/null
    "$moletrail" profile remove "$first" >/dev/null
    "$moletrail" profile list | grep -q "^\* 0  $second" || return 1
    # The password of one.example stays: the third profile still uses it.
    printf 'x\n' | "$moletrail" password delete 1 | grep -q 'deleted the stored secret' || return 1
    printf 'pw1\n' | "$moletrail" password set 1 >/dev/null
    "$moletrail" profile remove "$second" | grep -q 'its password' || return 1
    unset MOLETRAIL_PREFERENCES
}
check "profile remove keeps the profile in use and its shared secrets" removal

echo "== named profiles"
names() {
    export MOLETRAIL_PREFERENCES=$work/names.plist
    local work_id
    work_id=$("$moletrail" profile add --host w.example --user u --name work) || return 1
    "$moletrail" profile add --host h.example --user u --name home >/dev/null || return 1
    "$moletrail" profile use work >/dev/null || return 1
    "$moletrail" profile list --json | python3 -c '
import json, sys
p = json.load(sys.stdin)
assert [x["name"] for x in p] == ["work", "home"] and p[0]["active"], p' || return 1
    "$moletrail" profile use home | grep -qx "using u@h.example:22" || return 1
    "$moletrail" profile use work >/dev/null || return 1
    "$moletrail" profile rename home office >/dev/null || return 1
    "$moletrail" profile remove work >/dev/null || return 1
    # The name went with its profile; the stored records kept their fields.
    "$moletrail" profile add --host w2.example --user u --name work >/dev/null || return 1
    ! "$moletrail" profile list --json | grep -q "$work_id" || return 1
    "$moletrail" profile list | grep -q "\[office\]  u@h.example" || return 1
    unset MOLETRAIL_PREFERENCES
}
check "a profile is found by its name; names follow renames and removal" names
check "a name taken already is refused" usage 1 "named 'office' already" \
    --preferences "$work/names.plist" profile add --host x.example --name office
check "a number is not a name" usage 1 "is a number" \
    --preferences "$work/names.plist" profile rename 0 7

echo "== profile names cannot pass for ids or indexes; stored text is shown, never acted on"
export MOLETRAIL_PREFERENCES=$work/words.plist
first=$("$moletrail" profile add --host one.example --user u --name one)
second=$("$moletrail" profile add --host two.example --user 'ann lee')
check "a user name with a space is kept" \
    bash -c "'$moletrail' profile list | grep -q '  ann lee@two.example:22  '"
for name in "$first" "$(tr 'A-F' 'a-f' <<<"$first")" 0F8E0A6A-1111-2222-3333-444455556666 1 \
    $'wo\xe2\x80\x8brk' $'x\xe2\x80\xaegpj.exe' $'a\xc2\x85' $'a\x1b[2J'; do
    check "the name $(printf %q "$name") is refused" usage 1 "the profile name" \
        profile rename 1 "$name"
done
check "so is its own id" usage 1 "shape of a profile id" profile rename 1 "$second"
# A hand-edited file may still hold such names.
hand_named() {  # ID NAME (a Python literal, of bytes for bytes that are not UTF-8)
    python3 -c '
import plistlib, sys
path, key, name = sys.argv[1], sys.argv[2], eval(sys.argv[3])
with open(path, "rb") as f: store = plistlib.load(f)
store.setdefault("profile_names", {})[key] = "NAME"
# XML as the programs write it, with the name put in as it is: plistlib
# refuses control characters and bytes that are not UTF-8.
text = plistlib.dumps(store).replace(b"<string>NAME</string>", b"<string>" +
    (name if isinstance(name, bytes) else name.encode()) + b"</string>")
open(path, "wb").write(text)' "$MOLETRAIL_PREFERENCES" "$1" "$2"
}
hand_named "$second" '"0"'
ambiguous() {
    local sum
    sum=$(digest "$MOLETRAIL_PREFERENCES")
    [ "$(run "$moletrail" profile use 0)" = 1 ] &&
        grep -qF "'0' is the index of profile 0 ($first, u@one.example:22) and the name of profile 1 ($second, ann lee@two.example:22)" "$work/out" &&
        [ "$(digest "$MOLETRAIL_PREFERENCES")" = "$sum" ]
}
check "a word that names two profiles is refused, naming both" ambiguous
check "the profile's other words still name it" usage 0 "using ann lee@two.example" profile use "$second"
hand_named "$second" '"tab\there \x1b[2J csi\x9b31m rlo\u202e end"'
escaped_list() {
    "$moletrail" profile list >"$work/out" || return 1
    grep -qF '[tab\x09here \x1B[2J csi\u009B31m rlo\u202E end]' "$work/out" &&
        ! tr -d '\n' <"$work/out" | LC_ALL=C grep -qP '[\x00-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80\xae'
}
check "profile list escapes control and bidirectional characters" escaped_list
escaped_json() {
    "$moletrail" profile list --json >"$work/out" || return 1
    ! LC_ALL=C grep -qP '[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80\xae' "$work/out" &&
        python3 -c '
import json, sys
names = [p["name"] for p in json.load(open(sys.argv[1]))]
assert names[1] == "tab\there \x1b[2J csi\x9b31m rlo\u202e end", names' "$work/out"
}
check "profile list --json escapes them too and reads back the same" escaped_json
latin1_name() {
    MOLETRAIL_PREFERENCES=$work/latin1.plist
    hand_named "$("$moletrail" profile add --host h.example --user u)" 'b"\xe9t\xe9"'
    local sum status
    sum=$(digest "$MOLETRAIL_PREFERENCES")
    status=$(run "$moletrail" profile list --json)
    [ "$status" = 1 ] && [ "$(wc -l <"$work/out")" = 1 ] && grep -q '^moletrail: .*damaged' "$work/out" &&
        [ "$(digest "$MOLETRAIL_PREFERENCES")" = "$sum" ]
}
check "a stored name that is not UTF-8: one line, the file untouched" latin1_name
unset MOLETRAIL_PREFERENCES

echo "== the keychain file as a fallback is named as unencrypted"
fallback_warning() {
    local output
    output=$(printf 'pw\n' | env -u MOLETRAIL_KEYCHAIN -u DBUS_SESSION_BUS_ADDRESS \
        "$moletrail" password set 0 2>&1 >/dev/null)
    grep -q 'not encrypted' <<<"$output" &&
        ! printf 'pw\n' | "$moletrail" password set 0 2>&1 >/dev/null | grep -q 'not encrypted'
}
check "password set warns when no Secret Service answered, not when a keychain was chosen" \
    fallback_warning

echo "== a keychain that cannot delete is a failure, with its reason"
failed_delete() {
    export MOLETRAIL_PREFERENCES=$work/readonly.plist MOLETRAIL_KEYCHAIN=file:$work/readonly-keychain.plist
    local id
    id=$("$moletrail" profile add --host ro.example --user u)
    printf 'pw\n' | "$moletrail" password set "$id" | grep -qF "in the keychain file $work/readonly-keychain.plist" || return 1
    chmod a-w "$work/readonly-keychain.plist"
    [ "$(run "$moletrail" password delete "$id")" = 1 ] && grep -q "could not be deleted from the keychain file .*read-only" "$work/out" || return 1
    [ "$(run "$moletrail" profile remove "$id")" = 1 ] && grep -q "removed, but its password could not be deleted" "$work/out" || return 1
    chmod u+w "$work/readonly-keychain.plist"
    grep -q ro.example "$work/readonly-keychain.plist"
    local status=$?
    export MOLETRAIL_KEYCHAIN=file:$work/keychain.plist
    unset MOLETRAIL_PREFERENCES
    return $status
}
check "password delete and profile remove fail on a read-only keychain file; the item stays" failed_delete
check "no keychain is named as such, without the platform's function names" bash -c "
    printf 'pw\n' | MOLETRAIL_KEYCHAIN=secret-service DBUS_SESSION_BUS_ADDRESS=unix:path=$work/none \
        '$moletrail' -v password set 0 >'$work/err' 2>&1
    grep -q '^moletrail: .*was not stored: no Secret Service answers' '$work/err' &&
        [ \$(grep -c '^moletrail: ' '$work/err') = 1 ] && ! grep -q 'Sec[A-Z]' '$work/err'"

echo "== a key imported already serves profiles as it is"
imported_key() {
    export MOLETRAIL_PREFERENCES=$work/keyuse.plist
    ssh-keygen -q -t ed25519 -N '' -C reuse -f "$work/keys/id_reuse"
    "$moletrail" key import "$work/keys/id_reuse" >/dev/null || return 1
    local by_file by_name copy
    by_file=$("$moletrail" profile add --host k.example --key "$work/keys/id_reuse") || return 1
    by_name=$("$moletrail" profile add --host k2.example --key id_reuse) || return 1
    "$moletrail" profile list | grep -q "key $HOME/.ssh/identities/id_reuse" || return 1
    copy=$HOME/.ssh/$(printf %s "$HOME/.ssh/identities/id_reuse" | md5sum | cut -d' ' -f1)
    # One file on disk: the profiles' copy is another name of the imported one.
    [ "$(stat -c %i "$copy")" = "$(stat -c %i "$HOME/.ssh/identities/id_reuse")" ] || return 1
    [ "$(run "$moletrail" profile add --host k3.example --key no-such-key)" = 1 ] &&
        grep -q "neither a key file nor an imported key" "$work/out"
    local status=$?
    unset MOLETRAIL_PREFERENCES
    return $status
}
check "profile add --key reuses the imported copy, and takes the key's name" imported_key

echo "== key test keeps 0-3 for its results"
check "an unknown key is a usage error (4)" test "$(run "$moletrail" key test 0000)" = 4

echo "== removing the profile in use never puts another server in its place"
in_use() {  # prints the host of the profile marked in use, or nothing
    "$moletrail" profile list --json | python3 -c '
import json, sys
print("".join(p["ssh_host"] for p in json.load(sys.stdin) if p["active"]))'
}
in_use_removal() {
    export MOLETRAIL_PREFERENCES=$work/in-use.plist
    local host
    for host in a.example b.example c.example; do
        "$moletrail" profile add --host $host --user u >/dev/null || return 1
    done
    "$moletrail" profile use 1 >/dev/null || return 1
    "$moletrail" profile remove 0 >/dev/null || return 1  # before it: it stays in use
    [ "$(in_use)" = b.example ] || return 1
    "$moletrail" profile remove 0 >"$work/out" || return 1  # the one in use: none after
    grep -q "no profile is in use now" "$work/out" && [ -z "$(in_use)" ] || return 1
    ! "$moletrail" profile list | grep -q '^\*' || return 1
    # What would take the profile in use says there is none.
    [ "$(run "$moletrail" profile forget-host-key)" = 1 ] &&
        grep -q "no profile is in use" "$work/out" || return 1
    "$moletrail" profile add --host d.example --user u >/dev/null || return 1
    "$moletrail" profile use 0 >/dev/null || return 1
    [ "$(in_use)" = c.example ] || return 1
    # --use names the next one; it cannot name the removed one.
    [ "$(run "$moletrail" profile remove 0 --use 0)" = 1 ] || return 1
    "$moletrail" profile remove 0 --use 1 >"$work/out" || return 1
    grep -q "using u@d.example:22" "$work/out" && [ "$(in_use)" = d.example ] || return 1
    # The last one gone, the next one added is in use, as on a first start.
    "$moletrail" profile remove 0 >/dev/null &&
        "$moletrail" profile add --host e.example --user u >/dev/null &&
        [ "$(in_use)" = e.example ]
    local status=$?
    unset MOLETRAIL_PREFERENCES
    return $status
}
check "profile remove: none in use after the one in use, unless --use names one" in_use_removal

echo "== directories others can write into are refused"
# As root, "another user" is made by handing the directory to nobody.
open_directory() {  # VARIABLE HOW
    local base=$work/xdg-$1-$2 out
    mkdir -p "$base"
    case $2 in
        world-writable) mkdir -m 777 "$base/moletrail" ;;
        link) mkdir -m 700 "$work/elsewhere-$1" && ln -s "$work/elsewhere-$1" "$base/moletrail" ;;
        other-owner) mkdir -m 700 "$base/moletrail" && chown 65534:65534 "$base/moletrail" ;;
    esac
    out=$(env "$1=$base" "$moletrail" profile add --host refused.example 2>&1) && return 1
    grep -q "$base/moletrail" <<<"$out" && ! grep -q refused.example "$prefs"
}
for variable in XDG_STATE_HOME XDG_CONFIG_HOME XDG_DATA_HOME; do
    for how in world-writable link other-owner; do
        if [ $how = other-owner ] && [ "$(id -u)" != 0 ]; then continue; fi
        check "$variable/moletrail $how: refused" open_directory $variable $how
    done
done

echo "$failures failed"
[ "$failures" -eq 0 ]
