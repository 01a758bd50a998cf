// The desktop module: GDBus on the caller's main context, every call
// asynchronous. It listens for logind's PrepareForSleep on the system bus
// and sends notifications to org.freedesktop.Notifications on the session
// bus. A slow or absent notification server costs nothing but the notice.
#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/glib_carried.h"

namespace {

using moletrail::carry;
using moletrail::take;

using Event = void (*)(void* data);

struct Notice {
    std::string summary;
    std::string body;
};

struct State {
    Event resumed = nullptr;
    Event watchingSleep = nullptr;
    Event noNotifier = nullptr;
    void* data = nullptr;
    bool stopped = false;
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* system = nullptr;
    guint sleepSubscription = 0;
    GDBusConnection* session = nullptr;
    bool sessionPending = true;
    // One Notify at a time, so that each replaces the one before by its id;
    // a notice asked for meanwhile waits, and only the latest is kept.
    bool sending = false;
    std::optional<Notice> waiting;
    guint32 lastId = 0;
    bool toldNoNotifier = false;

    ~State() {
        if (system && sleepSubscription)
            g_dbus_connection_signal_unsubscribe(system, sleepSubscription);
        if (system) g_object_unref(system);
        if (session) g_object_unref(session);
        g_object_unref(cancellable);
    }
};

using Shared = std::shared_ptr<State>;

void sendNotice(const Shared& state, Notice notice);

void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
    auto* state = static_cast<State*>(data);
    gboolean sleeping = TRUE;
    g_variant_get(parameters, "(b)", &sleeping);
    if (!sleeping && !state->stopped) state->resumed(state->data);
}

void onSystemBus(GObject*, GAsyncResult* result, gpointer data) {
    const Shared state = take<State>(data);
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus) return;
    if (state->stopped) {
        g_object_unref(bus);
        return;
    }
    state->system = bus;
    state->sleepSubscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onPrepareForSleep,
        state.get(), nullptr);
    state->watchingSleep(state->data);
}

void onSessionBus(GObject*, GAsyncResult* result, gpointer data) {
    const Shared state = take<State>(data);
    state->sessionPending = false;
    state->session = g_bus_get_finish(result, nullptr);
    if (state->stopped) return;
    if (state->waiting) {
        Notice notice = std::move(*state->waiting);
        state->waiting.reset();
        sendNotice(state, std::move(notice));
    }
}

void onNotified(GObject* bus, GAsyncResult* result, gpointer data) {
    const Shared state = take<State>(data);
    state->sending = false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply) {
        g_variant_get(reply, "(u)", &state->lastId);
        g_variant_unref(reply);
    } else {
        if (!state->toldNoNotifier && !state->stopped &&
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) {
            state->toldNoNotifier = true;
            state->noNotifier(state->data);
        }
        g_error_free(error);
    }
    if (state->stopped || !state->waiting) return;
    Notice notice = std::move(*state->waiting);
    state->waiting.reset();
    sendNotice(state, std::move(notice));
}

void sendNotice(const Shared& state, Notice notice) {
    if (state->sending || state->sessionPending) {
        state->waiting = std::move(notice);
        return;
    }
    if (!state->session) return;
    state->sending = true;
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The desktop entry's name (share/applications/moletrail.desktop), by
    // which the desktop groups our notices; the icon is that entry's.
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("moletrail"));
    g_dbus_connection_call(
        state->session, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Moletrail", state->lastId, "moletrail",
                      notice.summary.c_str(), notice.body.c_str(), nullptr, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, state->cancellable, onNotified,
        carry(state));
}

// The module's one instance; the handle the program holds points at it.
struct Module {
    Shared state;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void* moletrail_desktop_start(Event resumed,
                                                                                Event watchingSleep,
                                                                                Event noNotifier,
                                                                                void* data) {
    auto* module = new Module{std::make_shared<State>()};
    State& state = *module->state;
    state.resumed = resumed;
    state.watchingSleep = watchingSleep;
    state.noNotifier = noNotifier;
    state.data = data;
    g_bus_get(G_BUS_TYPE_SYSTEM, state.cancellable, onSystemBus, carry(module->state));
    g_bus_get(G_BUS_TYPE_SESSION, state.cancellable, onSessionBus, carry(module->state));
    return module;
}

extern "C" __attribute__((visibility("default"))) void moletrail_desktop_notify(void* handle,
                                                                                const char* summary,
                                                                                const char* body) {
    auto* module = static_cast<Module*>(handle);
    sendNotice(module->state, Notice{summary, body});
}

extern "C" __attribute__((visibility("default"))) void moletrail_desktop_stop(void* handle) {
    auto* module = static_cast<Module*>(handle);
    module->state->stopped = true;
    module->state->waiting.reset();
    g_cancellable_cancel(module->state->cancellable);
    delete module;
}
