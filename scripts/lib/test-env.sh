# The surroundings of the demo, the benchmarks and the end-to-end tests, on
# this machine only. Needs ports.sh.

# A home of their own under DIR: settings, keychain file, logs and runtime
# directory live there, and nothing of the user's own is read or shown (no
# display, no session bus).
use_private_home() {  # DIR
    export HOME=$1/home XDG_CONFIG_HOME=$1/home/.config XDG_DATA_HOME=$1/home/.local/share
    export XDG_STATE_HOME=$1/home/.local/state XDG_RUNTIME_DIR=$1/run
    export MOLETRAIL_KEYCHAIN=file:$1/keychain.plist
    unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
    mkdir -p "$HOME"
    mkdir -m 700 -p "$XDG_RUNTIME_DIR"
}

# A web server on 127.0.0.1 whose page is TEXT ($DIR/www/index.html); sets
# WEB_PORT and WEB_PID (the caller stops it).
start_test_web_server() {  # DIR TEXT
    mkdir -p "$1/www"
    echo "$2" >"$1/www/index.html"
    WEB_PORT=$(free_port)
    python3 -m http.server --bind 127.0.0.1 --directory "$1/www" "$WEB_PORT" >"$1/web.log" 2>&1 &
    WEB_PID=$!
    wait_port "$WEB_PORT"
}
