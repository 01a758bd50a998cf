#!/usr/bin/env bash
# The bash completion: commands, subcommands, options and profile ids.
#   completion_test.sh MOLETRAIL COMPLETION_SCRIPT
set -euo pipefail
moletrail=$1 script=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../e2e/lib/check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work MOLETRAIL_PREFERENCES=$work/prefs.plist
mkdir -p "$work/bin"
ln -s "$(readlink -f "$moletrail")" "$work/bin/moletrail"
export PATH=$work/bin:$PATH
. "$script"
id=$(moletrail profile add --host h.example --user u)

completes() {  # EXPECTED WORDS...: the completion of the last word holds EXPECTED
    local expected=$1
    shift
    COMP_WORDS=(moletrail "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    _moletrail
    printf '%s\n' "${COMPREPLY[@]}" | grep -qx -- "$expected"
}
check "commands" completes connect con
check "a group's commands" completes forget-host-key profile forg
check "options" completes --proxy-host profile add --proxy-h
check "profile ids" completes "$id" profile use ""
check "profile indexes" completes 0 connect ""
check "after a global option" completes list --keychain file profile li
echo "$failures failed"
[ "$failures" -eq 0 ]
