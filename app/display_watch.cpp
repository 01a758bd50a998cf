/*
 * Probes the display without blocking the loop. look() opens a connection through
 * openDisplayQuestion, ask() sends the question once the socket is writable, and any readability
 * then counts as an answer. finish() ends every path: no descriptor, a failed write, the bound
 * passing, or a reply. Calls to look() while one runs only add their callbacks to waiting_, and
 * all of them run in finish().
 */
#include "app/display_watch.h"

#include "platform/prompt/display_probe.h"
#include "platform/system/fd_io.h"
#include "platform/system/log.h"

namespace moletrail::app {

DisplayWatch::DisplayWatch(EventLoop& loop, Duration bound, std::function<void()> cameUp)
    : loop_(loop), bound_(bound), cameUp_(std::move(cameUp)) {}

void DisplayWatch::look(std::function<void()> then) {
    if (then) waiting_.push_back(std::move(then));
    if (looking_) return;
    looking_ = true;
    DisplayQuestion question = openDisplayQuestion();
    // Without a descriptor the look ends here, so the callbacks run before look() returns.
    if (!question.fd) {
        finish(false);
        return;
    }
    described_ = std::move(question.described);
    fd_ = std::move(question.fd);
    question_ = std::move(question.question);
    // The timer bounds the whole look; finish cancels it together with the watch.
    timer_ = loop_.after(bound_, [this] {
        logWarning("The display (" + described_ + ") does not answer; no dialog can be shown");
        finish(false);
    });
    // Writable once connected (or refused).
    watch_ = loop_.watch(
        fd_.get(), [this] { ask(); }, true);
}

void DisplayWatch::ask() {
    if (!connectionMade(fd_.get()) || !writeAll(fd_.get(), question_)) {
        finish(false);
        return;
    }
    // Readability counts as the answer; no bytes are read.
    watch_ = loop_.watch(fd_.get(), [this] { finish(true); });
}

void DisplayWatch::finish(bool answered) {
    watch_.cancel();
    timer_.cancel();
    fd_ = Descriptor();
    looking_ = false;
    // cameUp fires only on a change from not answering to answering: looks ending false, false,
    // true fire it once, and true, true do not.
    const bool cameUp = answered && !answers_;
    answers_ = answered;
    // waiting_ is emptied before the callbacks run, so a callback that calls look() queues onto a
    // fresh list.
    for (auto& then : std::exchange(waiting_, {})) then();
    if (cameUp && cameUp_) cameUp_();
}

}  // namespace moletrail::app
