#include "app/ssh_child.h"

#include "platform/system/fd_io.h"
#include "platform/system/files.h"
#include "platform/system/log.h"
#include "platform/system/nonblocking_read.h"
#include "profiles/ssh_tunnel.h"

namespace moletrail::app {

namespace {

// What one read of the pipe takes at most, and the longest line held back
// for its end.
constexpr std::size_t kReadLimit = 64 * 1024;
constexpr std::size_t kLongestLine = 16 * 1024;

}  // namespace

std::string SshOutputLines::take(std::string_view piece, bool ended, const Line& line) {
    partial_ += piece;
    std::size_t start = 0;
    std::string kept;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string_view whole(partial_.data() + start, end - start);
        if (line) line(whole);
        if (!recordsDestination(whole)) kept.append(whole).append("\n");
    }
    partial_.erase(0, start);
    if (ended || partial_.size() > kLongestLine) {
        if (!partial_.empty() && !recordsDestination(partial_)) kept += partial_ + "\n";
        partial_.clear();
    }
    return kept;
}

SshChild::SshChild(EventLoop& loop, std::string logPath, Events events,
                   std::chrono::milliseconds trimEvery)
    : loop_(loop),
      logPath_(std::move(logPath)),
      events_(std::move(events)),
      trimEvery_(trimEvery) {}

std::string SshChild::readLog() const {
    return readSshLog(logPath_);
}

pid_t SshChild::pid() const {
    return child_ ? child_->pid() : 0;
}

bool SshChild::ending() const {
    return ending_ && ending_->running();
}

bool SshChild::running() const {
    return (child_ && child_->running()) || ending();
}

bool SshChild::start(ChildOptions command) {
    // ssh logs to its standard error, which is read, filtered and written to
    // the log, with what it says outside its log ("closed by remote host").
    command.captureOutput = true;
    auto child = startChild(command);
    if (!child) return false;
    logFile_ = createFileForAppending(logPath_);
    if (!logFile_) logWarning("ssh's log " + logPath_ + " cannot be written");
    lines_.clear();
    output_ = std::move(child->output);
    outputWatch_ = loop_.watch(output_.get(), [this] { readOutput(); });
    child_ = std::make_unique<OwnedChild>(loop_, child->pid, [this](int) { childEnded(); });
    logTrim_ = loop_.after(trimEvery_, [this] { trimLog(); });
    return true;
}

void SshChild::readOutput() {
    if (!output_) return;
    bool ended = false;
    const std::string piece = readAvailable(output_.get(), kReadLimit, ended);
    const std::string kept = lines_.take(piece, ended, events_.line);
    if (logFile_ && !kept.empty()) writeAll(logFile_.get(), kept);
    if (ended) {
        outputWatch_.cancel();
        output_.reset();
    }
}

void SshChild::closeOutput() {
    outputWatch_.cancel();
    output_.reset();
    logFile_.reset();
    logTrim_.cancel();
}

void SshChild::stop() {
    closeOutput();
    startWhenEnded_ = nullptr;
    if (!child_) return;
    ending_ = std::move(child_);
    ending_->end([this] {
        if (auto start = std::move(startWhenEnded_)) start();
        if (auto then = std::move(whenEnded_)) then();
    });
}

void SshChild::startWhenEnded(std::function<void()> start) {
    startWhenEnded_ = std::move(start);
}

void SshChild::whenEnded(std::function<void()> then) {
    if (running()) {
        whenEnded_ = std::move(then);
    } else {
        then();
    }
}

void SshChild::childEnded() {
    // The child is reaped; dropping its owner now sends it nothing. Its last
    // words are in the pipe.
    child_.reset();
    readOutput();
    closeOutput();
    if (events_.ended) events_.ended();
}

// ssh appends to its log for every connection through the tunnel; only the
// end of it is ever read, so a long connection's log is cut back.
void SshChild::trimLog() {
    truncateWhenLarger(logPath_, kSshLogLimit);
    logTrim_ = loop_.after(trimEvery_, [this] { trimLog(); });
}

}  // namespace moletrail::app
