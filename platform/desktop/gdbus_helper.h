// What the desktop module's GDBus code has in common: its state carried
// to GLib's callbacks, a stop that a late answer cannot trip over, a bus
// connection with what was registered on it, and interfaces exported from
// tables of methods and properties.
//
// A module's state lives in a std::shared_ptr. Each callback that GLib
// holds carries a reference of its own, so the state stays alive until the
// last of them ran, also after the program stopped the module; the
// program's handle is one more such reference. A state derives from
// Stoppable: once stopped, answers that arrive late are dropped.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace moletrail::gdbus {

// --- the state as GLib carries it --------------------------------------

// Gives GLib its own reference; a one-shot callback take()s it back, a
// repeated one reads it with held() and GLib drops it with dropCarried().
template <class State>
gpointer carry(const std::shared_ptr<State>& state) {
    return new std::shared_ptr<State>(state);
}

template <class State>
std::shared_ptr<State> take(gpointer data) {
    std::unique_ptr<std::shared_ptr<State>> box(static_cast<std::shared_ptr<State>*>(data));
    return std::move(*box);
}

template <class State>
const std::shared_ptr<State>& held(gpointer data) {
    return *static_cast<std::shared_ptr<State>*>(data);
}

template <class State>
void dropCarried(gpointer data) {
    delete static_cast<std::shared_ptr<State>*>(data);
}

// A GObject held by a member (g_autoptr serves local variables only).
struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// --- stopping ---------------------------------------------------------------

// What every module's state starts with. stop() cancels the calls under
// way; their answers, and those that were already on their way back, reach
// the module's code only while it is not stopped (see call() and getBus()).
class Stoppable {
  public:
    bool stopped() const { return stopped_; }
    GCancellable* cancellable() const { return cancellable_.get(); }
    void stop() {
        stopped_ = true;
        g_cancellable_cancel(cancellable_.get());
    }

  private:
    bool stopped_ = false;
    Ref<GCancellable> cancellable_{g_cancellable_new()};
};

// The handle the program holds on a module's state: a reference of its own,
// given back by close(), which stops the state first. Handle is the opaque
// type the module's entry points name.
template <class Handle, class State>
Handle* open(const std::shared_ptr<State>& state) {
    return static_cast<Handle*>(carry(state));
}

template <class State, class Handle>
const std::shared_ptr<State>& stateOf(Handle* handle) {
    return held<State>(handle);
}

template <class State, class Handle>
void close(Handle* handle) {
    take<State>(handle)->stop();
}

// --- exported interfaces ------------------------------------------------

template <class State>
struct Method {
    const char* name;
    void (*call)(State& state, GVariant* parameters, GDBusMethodInvocation* invocation);
};

template <class State>
struct Property {
    const char* name;
    // A floating value, as GDBus takes it.
    GVariant* (*get)(const State& state);
};

template <class State>
struct Interface {
    const char* name;  // as in the introspection data
    std::span<const Method<State>> methods;
    std::span<const Property<State>> properties;
};

// A method that answers with nothing.
template <class State>
void answerNothing(State&, GVariant*, GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

namespace detail {

template <class State>
struct Exported {
    std::shared_ptr<State> state;
    const Interface<State>* interface;
};

template <class T>
const T* named(std::span<const T> entries, std::string_view name) {
    for (const T& entry : entries) {
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

template <class State>
void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    const auto& exported = *static_cast<Exported<State>*>(data);
    if (const auto* found = named(exported.interface->methods, method)) {
        found->call(*exported.state, parameters, invocation);
        return;
    }
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
}

template <class State>
GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                GError** error, gpointer data) {
    const auto& exported = *static_cast<Exported<State>*>(data);
    if (const auto* found = named(exported.interface->properties, property))
        return found->get(*exported.state);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

template <class State>
void dropExported(gpointer data) {
    delete static_cast<Exported<State>*>(data);
}

template <class State>
struct Call {
    std::shared_ptr<State> state;
    void (*answer)(const std::shared_ptr<State>& state, GVariant* reply, const GError* error);
};

template <class State>
void onAnswer(GObject* bus, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Call<State>> call(static_cast<Call<State>*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (!call->state->stopped()) call->answer(call->state, reply, error);
}

template <class State>
struct BusWait {
    std::shared_ptr<State> state;
    void (*ready)(const std::shared_ptr<State>& state, Ref<GDBusConnection> bus,
                  const GError* error);
};

template <class State>
void onBus(GObject*, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<BusWait<State>> wait(static_cast<BusWait<State>*>(data));
    g_autoptr(GError) error = nullptr;
    Ref<GDBusConnection> bus(g_bus_get_finish(result, &error));
    if (!wait->state->stopped()) wait->ready(wait->state, std::move(bus), error);
}

template <class State>
struct Subscription {
    std::shared_ptr<State> state;
    void (*on)(const std::shared_ptr<State>& state, GVariant* parameters);
};

template <class State>
void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
              GVariant* parameters, gpointer data) {
    const auto& subscription = *static_cast<Subscription<State>*>(data);
    if (!subscription.state->stopped()) subscription.on(subscription.state, parameters);
}

template <class State>
void dropSubscription(gpointer data) {
    delete static_cast<Subscription<State>*>(data);
}

}  // namespace detail

// --- the bus ----------------------------------------------------------------

// Asks for a bus connection without waiting for it: `ready` gets it (null,
// with the error, when there is none) unless the module stopped meanwhile.
template <class State>
void getBus(GBusType type, const std::shared_ptr<State>& state,
            void (*ready)(const std::shared_ptr<State>& state, Ref<GDBusConnection> bus,
                          const GError* error)) {
    g_bus_get(type, state->cancellable(), detail::onBus<State>,
              new detail::BusWait<State>{state, ready});
}

// Calls a method without waiting: `answer` gets the reply (null, with the
// error, on failure) unless the module stopped meanwhile.
template <class State>
void call(const std::shared_ptr<State>& state, GDBusConnection* bus, const char* destination,
          const char* path, const char* interface, const char* method, GVariant* parameters,
          const GVariantType* replyType, GDBusCallFlags flags,
          void (*answer)(const std::shared_ptr<State>& state, GVariant* reply,
                         const GError* error)) {
    g_dbus_connection_call(bus, destination, path, interface, method, parameters, replyType, flags,
                           -1, state->cancellable(), detail::onAnswer<State>,
                           new detail::Call<State>{state, answer});
}

// A connection as a module holds it, with the objects, signal
// subscriptions and name it has there. release() gives those back; the
// module does at stop, as each holds a reference to its state.
class Bus {
  public:
    Bus() = default;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    ~Bus() { release(); }

    void hold(Ref<GDBusConnection> connection) { connection_ = std::move(connection); }
    GDBusConnection* get() const { return connection_.get(); }
    explicit operator bool() const { return connection_ != nullptr; }

    // `interface` is static (a table of the module's).
    template <class State>
    void exportObject(const char* path, GDBusInterfaceInfo* info, const Interface<State>& interface,
                      const std::shared_ptr<State>& state) {
        static const GDBusInterfaceVTable vtable{
            detail::onCall<State>, detail::onGet<State>, nullptr, {}};
        const guint id = g_dbus_connection_register_object(
            get(), path, info, &vtable, new detail::Exported<State>{state, &interface},
            detail::dropExported<State>, nullptr);
        if (id) objects_.push_back(id);
    }

    // A signal, with `on` called while the module is not stopped.
    template <class State>
    void subscribe(const char* sender, const char* interface, const char* member, const char* path,
                   const char* arg0, const std::shared_ptr<State>& state,
                   void (*on)(const std::shared_ptr<State>& state, GVariant* parameters)) {
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            get(), sender, interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
            detail::onSignal<State>, new detail::Subscription<State>{state, on},
            detail::dropSubscription<State>));
    }

    // Owns `name`; `acquired` and `lost` are called as GDBus tells.
    template <class State>
    void ownName(const char* name, const std::shared_ptr<State>& state,
                 GBusNameAcquiredCallback acquired, GBusNameLostCallback lost) {
        name_ = g_bus_own_name_on_connection(get(), name, G_BUS_NAME_OWNER_FLAGS_NONE, acquired,
                                             lost, carry(state), dropCarried<State>);
    }

    void release();

  private:
    Ref<GDBusConnection> connection_;
    std::vector<guint> objects_;
    std::vector<guint> subscriptions_;
    guint name_ = 0;
};

}  // namespace moletrail::gdbus
