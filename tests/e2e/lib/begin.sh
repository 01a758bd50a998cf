# shellcheck shell=bash source-path=SCRIPTDIR
# The start and the end that every end-to-end script shares. A script
# sources this file and calls e2e_begin before anything else:
#
#   e2e_begin [--root | --root-for WHY] [--needs VARIABLE WHY]... [--build DIR]
#             [--keep-bus] [--sshd] [--web TEXT]
#
#   --root, --root-for WHY  skip (exit 77, "SKIP: ...") unless run as root
#   --needs VARIABLE WHY    skip unless VARIABLE is set (a service of
#                           scripts/with-test-services, say)
#   --build DIR             $build, $bin, $moletrail, $agent of that build
#   --keep-bus              the session bus stays (a private home has none)
#   --sshd                  the test sshd (scripts/lib/test-sshd.sh)
#   --web TEXT              the test web server, whose page is TEXT
#
# It makes $work, a directory of the test's own, and a home in it for
# everything the programs under test read and write (use_private_home:
# HOME, the XDG directories, a runtime directory of mode 700, the keychain
# file).
#
# Whatever ends the script, then: the commands given to e2e_on_exit run, a
# `moletrail connect` of page_through_connect gets Ctrl-C, the agent is
# asked to quit (and $agent_pid is ended if it does not), every
# process in $pids ends with its children, the test sshd ends, the logs
# given to e2e_log are shown if the script failed, and $work is removed.
# e2e_end closes the script: "N failed", and its exit status.

e2e_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../../scripts/lib/test-sshd.sh
. "$e2e_lib/../../../scripts/lib/test-sshd.sh"
# shellcheck source=../../../scripts/lib/ports.sh
. "$e2e_lib/../../../scripts/lib/ports.sh"
# shellcheck source=../../../scripts/lib/test-env.sh
. "$e2e_lib/../../../scripts/lib/test-env.sh"
# shellcheck source=check.sh
. "$e2e_lib/check.sh"
# shellcheck source=agent_status.sh
. "$e2e_lib/agent_status.sh"
# shellcheck source=agent.sh
. "$e2e_lib/agent.sh"
# shellcheck source=sshd.sh
. "$e2e_lib/sshd.sh"
# shellcheck source=fail2ban.sh
. "$e2e_lib/fail2ban.sh"
# shellcheck source=dialog.sh
. "$e2e_lib/dialog.sh"
# shellcheck source=private_bus.sh
. "$e2e_lib/private_bus.sh"
# shellcheck source=connect.sh
. "$e2e_lib/connect.sh"
# The directory of the scripts, for the helpers in lib/.
# shellcheck disable=SC2034  # for the script
here=$(cd "$e2e_lib/.." && pwd)

work=
pids=()
agent_pid=
e2e_exit_commands=()
e2e_log_titles=() e2e_log_files=() e2e_log_lines=()

e2e_skip() {  # WHY
    echo "SKIP: $1"
    exit 77
}

e2e_begin() {  # OPTIONS (above)
    local keep_bus=no sshd=no web='' bus=${DBUS_SESSION_BUS_ADDRESS:-}
    while [ $# -gt 0 ]; do
        case $1 in
            --root) set -- --root-for "needs root to make the sshd test user" "${@:2}" ;;
            --root-for)
                [ "$(id -u)" -eq 0 ] || e2e_skip "$2"
                shift 2
                ;;
            --needs)
                [ -n "${!2:-}" ] || e2e_skip "$3"
                shift 3
                ;;
            --build)
                # shellcheck disable=SC2034  # for the script
                build=$2 bin=$2/bin moletrail=$2/bin/moletrail agent=$2/bin/moletrail-agent
                shift 2
                ;;
            --keep-bus) keep_bus=yes && shift ;;
            --sshd) sshd=yes && shift ;;
            --web) web=$2 && shift 2 ;;
            *)
                echo "e2e_begin: unknown option $1" >&2
                exit 2
                ;;
        esac
    done
    work=$(mktemp -d)
    chmod 755 "$work"
    trap e2e_cleanup EXIT
    use_private_home "$work"
    [ "$keep_bus" = no ] || export DBUS_SESSION_BUS_ADDRESS="$bus"
    [ "$sshd" = no ] || e2e_sshd
    [ -z "$web" ] || e2e_web "$web"
}

# What --sshd and --web start, for a script that starts them later.
e2e_sshd() {
    start_test_sshd "$work"
    e2e_log "sshd log" "$work/sshd/log" 30
}
e2e_web() {  # TEXT
    start_test_web_server "$work" "$1"
    pids+=("$WEB_PID")
}

# COMMAND (a line of shell) runs first when the script ends.
e2e_on_exit() { e2e_exit_commands+=("$1"); }  # COMMAND

# FILE is shown under TITLE (its last LINES lines, all when not given) when
# the script fails.
e2e_log() {  # TITLE FILE [LINES]
    e2e_log_titles+=("$1")
    e2e_log_files+=("$2")
    e2e_log_lines+=("${3:-}")
}

e2e_end() {
    echo "$failures failed"
    [ "$failures" -eq 0 ] || exit 1
    exit 0
}

# Whether process PID has ended (a zombie has).
e2e_gone() {  # PID
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    [ "${stat%% *}" = Z ]
}

# Gives process PID up to SECONDS to end, then SIGTERM, then SIGKILL.
e2e_stop_pid() {  # PID SECONDS
    local tenths=$(($2 * 10)) signal
    for signal in TERM KILL; do
        for _ in $(seq "$tenths"); do
            e2e_gone "$1" && break 2
            sleep 0.1
        done
        kill -"$signal" "$1" 2>/dev/null
        tenths=50
    done
    wait "$1" 2>/dev/null
}

e2e_cleanup() {
    local status=$? i command pid children
    set +e
    for command in "${e2e_exit_commands[@]}"; do
        eval "$command"
    done
    if [ -n "$connect_pid" ]; then
        kill -INT "$connect_pid" 2>/dev/null
        e2e_stop_pid "$connect_pid" 5
    fi
    if [ -n "${moletrail:-}" ] && [ -S "$XDG_RUNTIME_DIR/moletrail/control.sock" ]; then
        timeout 5 "$moletrail" quit >/dev/null 2>&1
    fi
    [ -z "$agent_pid" ] || e2e_stop_pid "$agent_pid" 5
    for pid in "${pids[@]}"; do
        children=$(pgrep -P "$pid")
        # shellcheck disable=SC2086  # one word a child
        kill $children "$pid" 2>/dev/null
    done
    for pid in "${pids[@]}"; do
        e2e_stop_pid "$pid" 5
    done
    # A stopped sshd would hold its SIGTERM, and stop_test_sshd waits for it.
    [ -z "${SSHD_PID:-}" ] || kill -CONT "$SSHD_PID" 2>/dev/null
    stop_test_sshd
    if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
        for i in "${!e2e_log_files[@]}"; do
            echo "--- ${e2e_log_titles[$i]}"
            if [ ! -e "${e2e_log_files[$i]}" ]; then
                echo "(none)"
            elif [ -n "${e2e_log_lines[$i]}" ]; then
                tail -n "${e2e_log_lines[$i]}" "${e2e_log_files[$i]}"
            else
                cat "${e2e_log_files[$i]}"
            fi
        done
    fi
    [ -z "$work" ] || rm -rf "$work"
    exit "$status"
}
