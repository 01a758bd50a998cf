#!/usr/bin/env bash
# The manual page names every command that `moletrail --help` lists, so the
# two cannot drift apart.
#   manual_test.sh MOLETRAIL MAN_PAGE
set -euo pipefail
moletrail=$1 page=$2
subcommands() {  # the "Subcommands:" and "Advanced:" sections of a help text
    sed -n '/^Subcommands:/,/^$/p;/^Advanced:/,/^$/p' | awk '!/:$/ && NF { print $1 }'
}
documented=$(sed 's/\\-/-/g' "$page")
missing=0
for command in $("$moletrail" --help | subcommands); do
    nested=$("$moletrail" "$command" --help | subcommands)
    for entry in ${nested:-""}; do
        name="$command${entry:+ $entry}"
        if ! grep -q "^\.B $name\b" <<<"$documented"; then
            echo "FAILED: '$name' is not in $(basename "$page")"
            missing=$((missing + 1))
        fi
    done
done
echo "$missing missing"
[ "$missing" -eq 0 ]
