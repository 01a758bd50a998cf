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
