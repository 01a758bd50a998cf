# shellcheck shell=bash
# A session bus of the test's own, with nothing on it, at $WORK/bus;
# DBUS_SESSION_BUS_ADDRESS names it. The caller's `pids` array gets the
# bus's pid, for its cleanup.
start_private_bus() {  # WORK
    cat >"$1/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$1/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    dbus-daemon --config-file="$1/bus.conf" --fork --nopidfile --print-pid=3 3>"$1/bus.pid" >/dev/null
    pids+=("$(cat "$1/bus.pid")")
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$1/bus
}
