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
check "the bash completion is where bash-completion looks for it" \
    test -f /usr/share/bash-completion/completions/moletrail
# zsh and fish as a user starts them, with a home of their own: each finds
# the completion on its own search path.
shell_home=$(mktemp -d)
check "zsh finds the completion" env HOME="$shell_home" zsh -fc \
    'autoload -Uz compinit && compinit -D -u && [[ $_comps[moletrail] == _moletrail ]]'
check "fish finds the completion" bash -c "HOME=$shell_home fish -c 'complete -C \"moletrail prof\"' |
    grep -q '^profile'"
rm -rf "$shell_home"
check "the systemd user unit names the installed agent" \
    grep -qx 'ExecStart="/usr/lib/moletrail/Moletrail.app/Contents/MacOS/moletrail-agent"' \
    /usr/lib/systemd/user/moletrail.service
entry=/usr/share/moletrail/moletrail-login-launcher.desktop
check "the autostart entry names the installed launcher" \
    grep -q '^Exec="/usr/lib/moletrail/.*/login-launcher"' "$entry"
# A user's copy of the autostart entry outlives the package. systemd's
# generator, which starts autostart entries in GNOME and Plasma sessions,
# makes a unit of the copy while the launcher is there, and skips it for its
# TryExec once the package is gone.
user_home=$(mktemp -d)
mkdir -p "$user_home/.config/autostart"
cp "$entry" "$user_home/.config/autostart/"
autostart() {  # the generator over the user's entries: units in $user_home/units, its log in $user_home/log
    rm -rf "$user_home/units" && mkdir "$user_home/units"
    HOME=$user_home XDG_CONFIG_HOME=$user_home/.config XDG_CONFIG_DIRS=$user_home/none \
        SYSTEMD_LOG_LEVEL=debug /usr/lib/systemd/user-generators/systemd-xdg-autostart-generator \
        "$user_home/units" "$user_home/units" "$user_home/units" 2>"$user_home/log"
}
unit_made() { autostart && compgen -G "$user_home/units/app-*@autostart.service" >/dev/null; }
skipped_for_try_exec() { ! unit_made && grep -q "could not find TryExec= binary" "$user_home/log"; }
check "the user's copy of the autostart entry starts the launcher" unit_made
# The desktop entry and the autostart entry pass the freedesktop.org check;
# the entry opens the window and starts the agent through the installed
# front end ('moletrail profiles --start-agent'), and the icon it names is
# in the hicolor theme with its PNG sizes, beside the tray's state icons.
application=/usr/share/applications/moletrail.desktop
check "desktop-file-validate passes on the desktop entry" desktop-file-validate "$application"
check "desktop-file-validate passes on the autostart entry" desktop-file-validate "$entry"
check "the desktop entry opens the profile window and starts the agent" \
    grep -qx 'Exec="/usr/lib/moletrail/Moletrail.app/Contents/MacOS/moletrail" profiles --start-agent' \
    "$application"
check "and names the installed front end as TryExec" \
    grep -qx 'TryExec=/usr/lib/moletrail/Moletrail.app/Contents/MacOS/moletrail' "$application"
icons=/usr/share/icons/hicolor
check "the application's icon is in hicolor as SVG" test -f "$icons/scalable/apps/moletrail.svg"
for size in 16 22 24 32 48 64 128 256; do
    check "and as a ${size}x${size} PNG of that size" bash -c \
        "file '$icons/${size}x${size}/apps/moletrail.png' | grep -q 'PNG image data, $size x $size'"
done
for state in connected connecting waiting failed stopped; do
    check "the tray's $state icon is in hicolor" bash -c \
        "test -f '$icons/scalable/status/moletrail-$state.svg' && test -f '$icons/22x22/status/moletrail-$state.png'"
done
check "the desktop module (notices, tray, proxy settings) is installed beside the agent" \
    test -f /usr/lib/moletrail/Moletrail.app/Contents/MacOS/moletrail-desktop.so
check "the copyright file names the license Debian keeps in common-licenses" \
    grep -q '^License: Apache-2.0' /usr/share/doc/moletrail/copyright
check "and points to it" grep -q /usr/share/common-licenses/Apache-2.0 /usr/share/doc/moletrail/copyright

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
check "and once the package is gone, its TryExec makes it do nothing" skipped_for_try_exec
rm -rf "$user_home"

echo "$failures failed"
[ "$failures" -eq 0 ]
