#include "platform/system/event_loop.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "platform/system/log.h"

namespace moletrail {

namespace {

// A callback lives as long as its source; GLib frees it with the source.
template <class Function>
gpointer heapCopy(Function function) {
    return new Function(std::move(function));
}
template <class Function>
void deleteCopy(gpointer data) {
    delete static_cast<Function*>(data);
}

gboolean runRepeating(gpointer data) {
    (*static_cast<EventLoop::Callback*>(data))();
    return G_SOURCE_CONTINUE;
}

gboolean runOnce(gpointer data) {
    (*static_cast<EventLoop::Callback*>(data))();
    return G_SOURCE_REMOVE;
}

gboolean runOnDescriptor(gint, GIOCondition, gpointer data) {
    (*static_cast<EventLoop::Callback*>(data))();
    return G_SOURCE_CONTINUE;
}

void runOnChild(GPid, gint status, gpointer data) {
    (*static_cast<std::function<void(int)>*>(data))(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

EventLoop::Handle attach(GSource* source) {
    g_source_attach(source, g_main_context_get_thread_default());
    return EventLoop::Handle(source);
}

}  // namespace

EventLoop::Handle& EventLoop::Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        cancel();
        source_ = other.source_;
        other.source_ = nullptr;
    }
    return *this;
}

void EventLoop::Handle::cancel() {
    if (!source_) return;
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
}

void EventLoop::Handle::release() {
    if (source_) g_source_unref(source_);
    source_ = nullptr;
}

bool EventLoop::Handle::active() const {
    return source_ && !g_source_is_destroyed(source_);
}

EventLoop::EventLoop() : loop_(g_main_loop_new(g_main_context_get_thread_default(), FALSE)) {}

EventLoop::~EventLoop() {
    g_main_loop_unref(loop_);
}

EventLoop::Handle EventLoop::watch(int fd, Callback callback, bool writable) {
    const auto condition = static_cast<GIOCondition>((writable ? G_IO_OUT : G_IO_IN) | G_IO_HUP |
                                                     G_IO_ERR | G_IO_NVAL);
    GSource* source = g_unix_fd_source_new(fd, condition);
    g_source_set_callback(source, G_SOURCE_FUNC(runOnDescriptor), heapCopy(std::move(callback)),
                          deleteCopy<Callback>);
    return attach(source);
}

EventLoop::Handle EventLoop::after(Clock::duration delay, Callback callback) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    GSource* source = g_timeout_source_new(static_cast<guint>(std::max<long long>(ms, 0)));
    g_source_set_callback(source, runOnce, heapCopy(std::move(callback)), deleteCopy<Callback>);
    return attach(source);
}

EventLoop::Handle EventLoop::onSignal(int signal, Callback callback) {
    GSource* source = g_unix_signal_source_new(signal);
    g_source_set_callback(source, runRepeating, heapCopy(std::move(callback)),
                          deleteCopy<Callback>);
    return attach(source);
}

EventLoop::Handle EventLoop::onChildEnded(pid_t pid, std::function<void(int)> callback) {
    GSource* source = g_child_watch_source_new(pid);
    g_source_set_callback(source, G_SOURCE_FUNC(runOnChild), heapCopy(std::move(callback)),
                          deleteCopy<std::function<void(int)>>);
    return attach(source);
}

namespace {

// GLib reports a failure of its own loop (poll failing, a source misused)
// as a warning or critical of its domain and goes on, possibly spinning: the
// program ends instead, with a failure status, so that a supervisor such as
// systemd restarts it.
void onLoopFailure(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
    logLine(std::string("The event loop failed: ") + (message ? message : "no reason given"));
    static_cast<EventLoop*>(data)->quit(1);
}

}  // namespace

int EventLoop::run() {
    // A quit asked for before the loop runs (a failure found while setting
    // up) ends it at once: GLib's loop would forget it.
    if (quitAsked_) {
        quitAsked_ = false;
        return status_;
    }
    const guint handler = g_log_set_handler(
        "GLib", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
        onLoopFailure, this);
    g_main_loop_run(loop_);
    g_log_remove_handler("GLib", handler);
    quitAsked_ = false;
    const int status = status_;
    status_ = 0;
    return status;
}

void EventLoop::quit(int status) {
    status_ = status;
    if (g_main_loop_is_running(loop_)) {
        g_main_loop_quit(loop_);
    } else {
        quitAsked_ = true;
    }
}

void EventLoop::finishChildren(Clock::duration limit) {
    const auto end = Clock::now() + limit;
    GMainContext* context = g_main_loop_get_context(loop_);
    while (endingChildren_ > 0 && Clock::now() < end) {
        // Wakes at least every 50 ms to look at the time.
        Handle tick = after(std::chrono::milliseconds(50), [] {});
        g_main_context_iteration(context, TRUE);
    }
}

struct OwnedChild::State {
    std::function<void(int)> onEnd;
    std::function<void()> afterwards;
    bool ending = false;
    bool ended = false;
    EventLoop::Handle kill;
};

OwnedChild::OwnedChild(EventLoop& loop, pid_t pid, std::function<void(int)> onEnd)
    : loop_(loop), pid_(pid), state_(std::make_shared<State>()) {
    state_->onEnd = std::move(onEnd);
    watch_ = loop_.onChildEnded(pid_, [state = state_, &loop = loop_](int status) {
        state->ended = true;
        state->kill.cancel();
        if (state->ending) {
            --loop.endingChildren_;
            if (auto afterwards = std::move(state->afterwards)) afterwards();
        } else if (auto callback = std::move(state->onEnd)) {
            callback(status);
        }
    });
}

bool OwnedChild::running() const {
    return !state_->ended;
}

void OwnedChild::end(std::function<void()> afterwards) {
    if (state_->ended || state_->ending) return;
    state_->ending = true;
    state_->onEnd = nullptr;
    state_->afterwards = std::move(afterwards);
    ++loop_.endingChildren_;
    ::kill(pid_, SIGTERM);
    state_->kill = loop_.after(kGrace, [pid = pid_] { ::kill(pid, SIGKILL); });
}

OwnedChild::~OwnedChild() {
    if (state_->ended) return;
    end();
    // Whoever asked to hear of its end is gone with this object.
    state_->afterwards = nullptr;
    // The watch stays until the child ends, and reaps it then.
    watch_.release();
}

}  // namespace moletrail
