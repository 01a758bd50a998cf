# bash completion for moletrail: commands, their options, and profile ids.

_moletrail_profiles() {
    moletrail profile list --json 2>/dev/null |
        python3 -c 'import json, sys
for p in json.load(sys.stdin):
    print(p.get("proxy_id", "")); print(p.get("index", ""))
    if p.get("name"): print(p["name"])' 2>/dev/null
}

_moletrail() {
    local cur=${COMP_WORDS[COMP_CWORD]} group="" command="" i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --preferences | --keychain) ((i++)) ;;
            -*) ;;
            *)
                if [ -z "$group" ]; then group=$word; elif [ -z "$command" ]; then command=$word; fi
                ;;
        esac
    done
    local words=""
    case "$group" in
        "") words="profile password key ssh-args seal unseal migrate connect settings status up down reconnect quit --preferences --keychain --verbose --version --help" ;;
        profile)
            case "$command" in
                "") words="list add remove rename use forget-host-key" ;;
                list) words="--json --show-secrets" ;;
                add) words="--host --port --user --auth --key --proxy --proxy-host --proxy-port --proxy-user --proxy-password-stdin --share --name" ;;
                remove) words="--keep-secrets $(_moletrail_profiles)" ;;
                use | forget-host-key | rename) words=$(_moletrail_profiles) ;;
            esac
            ;;
        password)
            case "$command" in
                "") words="set delete" ;;
                *) words=$(_moletrail_profiles) ;;
            esac
            ;;
        key)
            case "$command" in
                "") words="import list rename delete test" ;;
                import) COMPREPLY=($(compgen -f -- "$cur")); return ;;
                list) words="--json" ;;
                test) words="--passphrase-stdin" ;;
            esac
            ;;
        connect) words="--port $(_moletrail_profiles)" ;;
        status) words="--json" ;;
        settings) words="--local-port --share --notifications" ;;
        ssh-args | seal) words=$(_moletrail_profiles) ;;
        unseal) words="--json" ;;
    esac
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -F _moletrail moletrail
