// The desktop module: GDBus on a thread of its own. It listens for
// logind's PrepareForSleep on the system bus and sends notifications to
// org.freedesktop.Notifications on the session bus.
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

constexpr int kWatchesSleep = 1;
constexpr int kNotifies = 2;

GDBusConnection* sessionBus = nullptr;
std::atomic<guint32> lastNotice{0};
int resumeDescriptor = -1;

void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer) {
    gboolean sleeping = TRUE;
    g_variant_get(parameters, "(b)", &sleeping);
    if (!sleeping) {
        const char resumed = 'r';
        [[maybe_unused]] const ssize_t n = ::write(resumeDescriptor, &resumed, 1);
    }
}

bool notificationServerAnswers(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int moletrail_desktop_start(int resumeFd) {
    resumeDescriptor = resumeFd;
    int features = 0;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    if (GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)) {
        g_dbus_connection_signal_subscribe(
            system, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onPrepareForSleep,
            nullptr, nullptr);
        features |= kWatchesSleep;
    }
    sessionBus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (sessionBus && notificationServerAnswers(sessionBus)) features |= kNotifies;
    g_main_context_pop_thread_default(context);
    if (features & kWatchesSleep) {
        std::thread([context] {
            GMainLoop* loop = g_main_loop_new(context, FALSE);
            g_main_loop_run(loop);
        }).detach();
    }
    return features;
}

extern "C" __attribute__((visibility("default"))) void moletrail_desktop_notify(const char* summary,
                                                                                const char* body) {
    if (!sessionBus) return;
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("moletrail"));
    GVariant* reply = g_dbus_connection_call_sync(
        sessionBus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Moletrail", lastNotice.load(), "network-vpn", summary,
                      body, nullptr, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return;
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    lastNotice = id;
    g_variant_unref(reply);
}
