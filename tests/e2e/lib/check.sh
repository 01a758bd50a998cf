# shellcheck shell=bash
# One line per check, "ok: NAME" or "FAILED: NAME"; $failures counts the
# failed ones.
failures=0
check() {  # NAME COMMAND...
    local name=$1
    shift
    if "$@"; then
        echo "ok: $name"
    else
        echo "FAILED: $name"
        failures=$((failures + 1))
    fi
}

# A check of a value: what the test SAW against what it WANTED, compared by
# OP as test(1) takes it (= != -eq -ne -lt -le -gt -ge). A failure shows
# both; like check, it counts in $failures and does not end the script.
expect() {  # NAME SAW OP WANTED
    local name=$1 saw=$2 op=$3 wanted=$4 how
    if test "$saw" "$op" "$wanted" 2>/dev/null; then
        echo "ok: $name"
        return 0
    fi
    echo "FAILED: $name"
    failures=$((failures + 1))
    case $op in
        = | -eq) how= ;;
        != | -ne) how="not " ;;
        -lt) how="less than " ;;
        -le) how="at most " ;;
        -gt) how="more than " ;;
        -ge) how="at least " ;;
        *) how="$op " ;;
    esac
    show_value "saw:   " "$saw"
    show_value "wanted:" "$how$wanted"
}
expect_eq() { expect "$1" "$2" = "$3"; }  # NAME SAW WANTED

# LABEL and VALUE indented under a check; the lines of a value of several
# lines stand one under the other.
show_value() {  # LABEL VALUE
    local first=yes line
    if [ -z "$2" ]; then
        echo "  $1 (nothing)"
        return
    fi
    while IFS= read -r line; do
        if [ "$first" = yes ]; then echo "  $1 $line"; else echo "  ${1//?/ } $line"; fi
        first=no
    done <<<"$2"
}
