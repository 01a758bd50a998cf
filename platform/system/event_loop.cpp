#include "platform/system/event_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace moletrail {

EventLoop::EventLoop() = default;

EventLoop::~EventLoop() {
    if (signalFd_ >= 0) ::close(signalFd_);
}

void EventLoop::watch(int fd, Callback callback, bool writable) {
    watches_[fd] = Watch{std::move(callback), writable};
}

void EventLoop::unwatch(int fd) {
    watches_.erase(fd);
}

EventLoop::TimerId EventLoop::after(Clock::duration delay, Callback callback) {
    const TimerId id = nextTimer_++;
    timers_[id] = Timer{Clock::now() + delay, std::move(callback)};
    return id;
}

void EventLoop::cancel(TimerId timer) {
    timers_.erase(timer);
}

void EventLoop::onChildEnded(Callback callback) {
    onSignal(SIGCHLD, std::move(callback));
}

void EventLoop::onTermination(Callback callback) {
    onSignal(SIGTERM, callback);
    onSignal(SIGINT, std::move(callback));
}

void EventLoop::onHangup(Callback callback) {
    onSignal(SIGHUP, std::move(callback));
}

void EventLoop::onSignal(int signal, Callback callback) {
    signals_[signal] = std::move(callback);
    sigset_t set;
    sigemptyset(&set);
    for (const auto& [number, unused] : signals_) sigaddset(&set, number);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    signalFd_ = ::signalfd(signalFd_, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

void EventLoop::dispatchSignals() {
    signalfd_siginfo info{};
    while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const auto found = signals_.find(static_cast<int>(info.ssi_signo));
        if (found != signals_.end()) found->second();
    }
}

void EventLoop::run() {
    running_ = true;
    while (running_) {
        int timeout = -1;
        if (!timers_.empty()) {
            auto due = std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) {
                           return a.second.due < b.second.due;
                       })->second.due;
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(wait, 0, 24 * 3600 * 1000));
        }
        std::vector<pollfd> entries;
        if (signalFd_ >= 0) entries.push_back({signalFd_, POLLIN, 0});
        for (const auto& [fd, watch] : watches_) {
            entries.push_back({fd, static_cast<short>(watch.writable ? POLLOUT : POLLIN), 0});
        }
        const int ready = ::poll(entries.data(), entries.size(), timeout);
        if (ready < 0 && errno != EINTR) return;

        // Timers first, then descriptors; a callback may change either set,
        // so each is looked up again before it runs.
        const auto now = Clock::now();
        std::vector<TimerId> due;
        for (const auto& [id, timer] : timers_) {
            if (timer.due <= now) due.push_back(id);
        }
        for (const TimerId id : due) {
            const auto found = timers_.find(id);
            if (found == timers_.end()) continue;
            Callback callback = std::move(found->second.callback);
            timers_.erase(found);
            callback();
            if (!running_) return;
        }
        if (ready <= 0) continue;
        for (const pollfd& entry : entries) {
            if (entry.revents == 0) continue;
            if (entry.fd == signalFd_) {
                dispatchSignals();
            } else if (const auto found = watches_.find(entry.fd); found != watches_.end()) {
                Callback callback = found->second.callback;  // it may unwatch itself
                callback();
            }
            if (!running_) return;
        }
    }
}

}  // namespace moletrail
