#include "platform/desktop/gdbus_helper.h"

namespace moletrail::gdbus {

void Bus::release() {
    if (!connection_) return;
    GDBusConnection* bus = connection_.get();
    // A closed connection (the bus went away first) has no name to
    // release, and GLib warns of the attempt.
    if (name_ && !g_dbus_connection_is_closed(bus)) g_bus_unown_name(name_);
    name_ = 0;
    for (const guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus, id);
    subscriptions_.clear();
    for (const guint id : objects_) g_dbus_connection_unregister_object(bus, id);
    objects_.clear();
}

}  // namespace moletrail::gdbus
