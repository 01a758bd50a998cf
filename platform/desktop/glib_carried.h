// A GDBus module's state as GLib carries it to callbacks: shared, so that
// it stays alive until the last callback that holds it ran, also after the
// module stopped. carry() gives GLib its own reference; a one-shot callback
// take()s it back, a repeated one reads it with held() and GLib drops it
// with dropCarried().
#pragma once

#include <gio/gio.h>

#include <memory>

namespace moletrail {

template <class State>
gpointer carry(const std::shared_ptr<State>& state) {
    return new std::shared_ptr<State>(state);
}

template <class State>
std::shared_ptr<State> take(gpointer data) {
    auto* box = static_cast<std::shared_ptr<State>*>(data);
    std::shared_ptr<State> state = std::move(*box);
    delete box;
    return state;
}

template <class State>
State& held(gpointer data) {
    return **static_cast<std::shared_ptr<State>*>(data);
}

template <class State>
void dropCarried(gpointer data) {
    delete static_cast<std::shared_ptr<State>*>(data);
}

}  // namespace moletrail
