#!/usr/bin/env bash
# The completion of moletrail in bash, zsh and fish: commands, subcommands,
# options and their values, stored profiles (names first) and imported keys,
# each shell through the way it calls a completion; and the rows the three
# scripts were written with against `moletrail --help` (both come from the
# front end's table of commands: this checks what writes the scripts).
#   completion_test.sh MOLETRAIL COMPLETION_DIR
# COMPLETION_DIR holds the scripts the build wrote: moletrail.{bash,zsh,fish}.
set -euo pipefail
moletrail=$1 scripts=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../e2e/lib/check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work MOLETRAIL_PREFERENCES=$work/prefs.plist MOLETRAIL_KEYCHAIN=file:$work/keychain
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state
mkdir -p "$work/bin"
ln -s "$(readlink -f "$moletrail")" "$work/bin/moletrail"
export PATH=$work/bin:$PATH

id=$(moletrail profile add --host h.example --user u)
moletrail profile add --host w.example --name work >/dev/null
ssh-keygen -q -t ed25519 -N "" -C "" -f "$work/id_ed25519"
key_id=$(moletrail key import "$work/id_ed25519" | cut -d' ' -f1)

# The words offered for the last of WORDS, one a line, in the shell's order.
# Each shell gets a minute: a completion that hangs fails its own check,
# named, instead of the whole test.
offered_bash() {
    timeout 60 bash -c '. "$1"; shift
        COMP_WORDS=(moletrail "$@"); COMP_CWORD=$#; _moletrail
        printf "%s\n" "${COMPREPLY[@]}"' - "$scripts/moletrail.bash" "$@"
}
# zsh finds the script on its fpath through compinit, as a user's shell does;
# compadd, which only a completion widget may call, prints what it was given
# that matches the word typed.
offered_zsh() {
    mkdir -p "$work/zsh"
    cp "$scripts/moletrail.zsh" "$work/zsh/_moletrail"
    timeout 60 zsh -fc 'fpath=("$1" $fpath); shift
        autoload -Uz compinit && compinit -D -u
        [[ $_comps[moletrail] == _moletrail ]] || { print "compinit did not register it"; exit 1 }
        compadd() { print -rl -- "${(@M)${(@P)${@[-1]}}:#${(b)words[CURRENT]}*}" }
        words=(moletrail "$@"); CURRENT=$#words; _moletrail' - "$work/zsh" "$@"
}
offered_fish() {
    timeout 60 fish -c 'source $argv[1]; complete -C (string join " " -- moletrail $argv[2..-1])' \
        "$scripts/moletrail.fish" "$@" | cut -f1
}

completes() {  # SHELL EXPECTED WORDS...: EXPECTED is among the words offered
    local shell=$1 expected=$2 offered
    shift 2
    offered=$("offered_$shell" "$@") && grep -qx -- "$expected" <<<"$offered"
}
first_offered() {  # SHELL EXPECTED WORDS...: EXPECTED is the first word offered
    local shell=$1 expected=$2 offered
    shift 2
    offered=$("offered_$shell" "$@") && [ "${offered%%$'\n'*}" = "$expected" ]
}
offers_nothing() {  # SHELL WORDS...
    local shell=$1 offered
    shift
    offered=$("offered_$shell" "$@") && [ -z "${offered//$'\n'/}" ]
}

# name | expected | words typed, the last one completed ("" an empty word)
cases=(
    "commands|connect|con"
    "a group's commands|forget-host-key|profile forg"
    "options|--proxy-host|profile add --proxy-h"
    "an option's values|key|profile add --auth \"\""
    "options when nothing else is to come|--show-secrets|profile list \"\""
    "profile names|work|profile use w"
    "the profile to edit, then its options|work|profile edit w"
    "the relay's way back|none|profile edit work --proxy n"
    "profile ids|$id|profile use \"\""
    "profile indexes|0|connect \"\""
    "imported keys|$key_id|key test \"\""
    "after a global option|list|--keychain file profile li"
    "the system proxy's modes|pac|settings --system-proxy \"\""
)
for shell in bash zsh fish; do
    for row in "${cases[@]}"; do
        IFS='|' read -r name expected typed <<<"$row"
        eval "words=($typed)"
        check "$shell: $name" completes "$shell" "$expected" "${words[@]}"
    done
    check "$shell: profile names come first" first_offered "$shell" work profile remove ""
    check "$shell: no profile where a new name goes" offers_nothing "$shell" profile rename work ""
done

# Every command and long option of --help has its row, and every row its
# command or option; the arguments are as many as the help's positionals.
help_words() {  # COMMAND...: "COMMAND|--option", "COMMAND|<N arguments>", subcommands
    local text command=$*
    text=$(moletrail "$@" --help)
    sed -n '/^Options:/,/^$/p' <<<"$text" | grep -oE '^  (-[a-z],)?--[a-z-]+' |
        sed -E 's/^  (-[a-z],)?//' | { [ -n "$command" ] && grep -vx -- --help || cat; } |
        sed "s/^/$command|/"
    echo "$command|<$(sed -n '/^Positionals:/,/^$/p' <<<"$text" | grep -c '^  [a-z]') arguments>"
    sed -n '/^Subcommands:/,/^$/p;/^Advanced:/,/^$/p' <<<"$text" | awk '!/:$/ && NF { print $1 }' |
        while read -r sub; do
            echo "${command:+$command }$sub"
            help_words "$@" "$sub"
        done
}
table_words() {
    bash -c '. "$1"; printf "%s\n" "$_moletrail_commands"' - "$scripts/moletrail.bash" |
        awk -F'|' '
            $2 == "command" { print ($1 == "" ? "" : $1 " ") $3; arguments[($1 == "" ? "" : $1 " ") $3] += 0 }
            $2 == "flag" || $2 == "option" { print $1 "|" $3 }
            $2 == "argument" { arguments[$1]++ }
            END { arguments[""] += 0; for (c in arguments) print c "|<" arguments[c] " arguments>" }'
}
drift=$(diff <(help_words | sort) <(table_words | sort) || true)
[ -z "$drift" ] || printf 'moletrail --help (<) and the table (>) differ:\n%s\n' "$drift"
check "the table has each command, option and argument of --help" test -z "$drift"

echo "$failures failed"
[ "$failures" -eq 0 ]
