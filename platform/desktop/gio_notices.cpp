// Desktop notices and the login manager's sleep signal, over GDBus on the
// caller's main context, every call asynchronous. It listens for logind's
// PrepareForSleep on the system bus and sends notifications to
// org.freedesktop.Notifications on the session bus. A slow or absent
// notification server costs nothing but the notice.
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/desktop_module.h"
#include "platform/desktop/gdbus_helper.h"

namespace {

namespace gdbus = moletrail::gdbus;
using Handle = moletrail::DesktopModule::NoticesHandle;
using Event = moletrail::DesktopModule::Event;
using Text = moletrail::DesktopModule::Text;

struct Notice {
    std::string summary;
    std::string body;
};

struct State : gdbus::Stoppable {
    // The program's callbacks, and what it gave to pass them.
    struct {
        Event resumed;
        Event watchingSleep;
        Text say;
        void* data;
    } program{};
    gdbus::Bus system;
    gdbus::Bus session;
    bool sessionPending = true;
    // One Notify at a time, so that each replaces the one before by its id;
    // a notice asked for meanwhile waits, and only the latest is kept.
    bool sending = false;
    std::optional<Notice> waiting;
    guint32 lastId = 0;
    bool toldNoNotifier = false;

    void stop() {
        Stoppable::stop();
        waiting.reset();
        system.release();
    }
};

using Shared = std::shared_ptr<State>;

void sendNotice(const Shared& state, Notice notice);

void sendWaiting(const Shared& state) {
    if (!state->waiting) return;
    Notice notice = std::move(*state->waiting);
    state->waiting.reset();
    sendNotice(state, std::move(notice));
}

void onPrepareForSleep(const Shared& state, GVariant* parameters) {
    gboolean sleeping = TRUE;
    g_variant_get(parameters, "(b)", &sleeping);
    if (!sleeping) state->program.resumed(state->program.data);
}

void onSystemBus(const Shared& state, gdbus::Ref<GDBusConnection> bus, const GError*) {
    if (!bus) return;
    state->system.hold(std::move(bus));
    state->system.subscribe("org.freedesktop.login1", "org.freedesktop.login1.Manager",
                            "PrepareForSleep", "/org/freedesktop/login1", nullptr, state,
                            onPrepareForSleep);
    state->program.watchingSleep(state->program.data);
}

void onSessionBus(const Shared& state, gdbus::Ref<GDBusConnection> bus, const GError*) {
    state->sessionPending = false;
    state->session.hold(std::move(bus));
    sendWaiting(state);
}

void onNotified(const Shared& state, GVariant* reply, const GError* error) {
    state->sending = false;
    if (reply) {
        g_variant_get(reply, "(u)", &state->lastId);
    } else if (!state->toldNoNotifier &&
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) {
        state->toldNoNotifier = true;
        state->program.say("No notification server answers on the session bus; no desktop notices",
                           state->program.data);
    }
    sendWaiting(state);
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
    gdbus::call(state, state->session.get(), "org.freedesktop.Notifications",
                "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
                g_variant_new("(susssasa{sv}i)", "Moletrail", state->lastId, "moletrail",
                              notice.summary.c_str(), notice.body.c_str(), nullptr, &hints, -1),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, onNotified);
}

Handle* startNotices(Event resumed, Event watchingSleep, Text say, void* data) {
    const auto state = std::make_shared<State>();
    state->program = {resumed, watchingSleep, say, data};
    gdbus::getBus(G_BUS_TYPE_SYSTEM, state, onSystemBus);
    gdbus::getBus(G_BUS_TYPE_SESSION, state, onSessionBus);
    return gdbus::open<Handle>(state);
}

void notify(Handle* handle, const char* summary, const char* body) {
    sendNotice(gdbus::stateOf<State>(handle), Notice{summary, body});
}

}  // namespace

extern const moletrail::DesktopModule::Notices kNoticeEntries{startNotices, notify,
                                                              gdbus::close<State, Handle>};
