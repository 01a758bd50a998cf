#!/usr/bin/env bash
# The Debian package end to end: built with CPack, installed with dpkg -i,
# its programs, pages and files in place, then removed without a trace.
# It installs into the system, so CI runs it (as root), not ctest.
#   deb_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../e2e/lib/check.sh"

if [ "$(id -u)" -ne 0 ]; then echo "SKIP: installing a package needs root"; exit 77; fi
if dpkg-query -W moletrail >/dev/null 2>&1; then
    echo "a moletrail package is installed already; this test leaves it alone" >&2
    exit 1
fi

rm -rf "$build/package"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$build/package" >/dev/null
deb=$(ls "$build"/package/moletrail_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for needed in openssh-client connect-proxy libnettle8 libplist3 libsecret-1-0 libgtk-3-0; do
    check "the package depends on $needed" grep -q "$needed" <<<"$depends"
done

dpkg -i "$deb" >/dev/null
installed_files=$(dpkg -L moletrail)
check "moletrail --version runs through its link in /usr/bin" \
    bash -c "cd / && /usr/bin/moletrail --version | grep -qx 'moletrail [0-9.]*'"
check "moletrail-agent --version runs through its link in /usr/bin" \
    bash -c "cd / && /usr/bin/moletrail-agent --version | grep -q '^moletrail-agent '"
check "the installed front end works with settings of its own" bash -c "cd / &&
    HOME=\$(mktemp -d) MOLETRAIL_KEYCHAIN=file /usr/bin/moletrail profile list 2>&1 | grep -q 'no profiles'"
for page in moletrail moletrail-agent askpass-helper login-launcher; do
    check "man -w $page" man -w "$page"
done
check "the bash completion is installed" test -f /usr/share/bash-completion/completions/moletrail
check "the systemd user unit names the installed agent" \
    grep -qx 'ExecStart="/usr/lib/moletrail/Moletrail.app/Contents/MacOS/moletrail-agent"' \
    /usr/lib/systemd/user/moletrail.service
check "the autostart entry names the installed launcher" \
    grep -q '^Exec="/usr/lib/moletrail/.*/login-launcher"' \
    /usr/share/moletrail/moletrail-login-launcher.desktop
check "the license is where Debian keeps it" grep -q "Apache License" /usr/share/doc/moletrail/copyright

dpkg -r moletrail >/dev/null
left=0
while IFS= read -r path; do
    if [ -e "$path" ] && [ ! -d "$path" ]; then
        echo "  left behind: $path"
        left=$((left + 1))
    fi
done <<<"$installed_files"
check "dpkg -r removes every file it installed" test "$left" -eq 0
check "and the bundle's folder" test ! -e /usr/lib/moletrail
check "and the package is gone" bash -c "! dpkg-query -W -f='\${db:Status-Status}' moletrail 2>/dev/null | grep -q installed"

echo "$failures failed"
[ "$failures" -eq 0 ]
