/*
 * Sets up one login attempt's private directory. open() makes it under the runtime directory,
 * writes the refused digests when there are any, and listens on a socket inside; any failure
 * removes the directory again. A connection is kept only when it comes from a descendant of the
 * trusted ssh pid; it is greeted with kLoginAccepted, and each line it sends is parsed as a login
 * report and passed to reported_. The destructor closes peers and the listener before removing the
 * directory.
 */
#include "app/login_channel.h"

#include "platform/system/atomic_file.h"
#include "platform/system/files.h"
#include "platform/system/home.h"
#include "platform/system/log.h"
#include "platform/system/process.h"
#include "platform/system/runtime_directory.h"

namespace moletrail::app {

namespace {

// Far above any report; a peer that sends more is not askpass-helper.
constexpr std::size_t kMaxReport = 4096;

}  // namespace

std::unique_ptr<LoginChannel> LoginChannel::open(EventLoop& loop, const std::string& refused,
                                                 Reported reported, std::string& problem) {
    const auto runtime = runtimeDirectory(problem);
    if (!runtime) return nullptr;
    const auto directory = makePrivateDirectory(*runtime, "login-");
    if (!directory) {
        problem = "cannot make a login directory in " + *runtime;
        return nullptr;
    }
    // With no refused digests, no file is written.
    if (!refused.empty() &&
        !replaceFileAtomically(joinPath(*directory, kRefusedSecretsName), refused, 0600)) {
        removeDirectoryAndFiles(*directory);
        problem = "cannot write in " + *directory;
        return nullptr;
    }
    auto listener = LocalListener::listenAt(joinPath(*directory, kLoginSocketName), problem);
    if (!listener) {
        removeDirectoryAndFiles(*directory);
        return nullptr;
    }
    return std::unique_ptr<LoginChannel>(
        new LoginChannel(loop, *directory, std::move(*listener), std::move(reported)));
}

LoginChannel::LoginChannel(EventLoop& loop, std::string directory, LocalListener listener,
                           Reported reported)
    : loop_(loop),
      directory_(std::move(directory)),
      listener_(std::move(listener)),
      reported_(std::move(reported)) {
    // listener_ is optional so that the destructor can close it before the directory holding its
    // socket file is removed.
    accepting_ = loop_.watch(listener_->fd(), [this] { accept(); });
}

LoginChannel::~LoginChannel() {
    // Peers go first, then the accept watch and the listener, and the directory with its files is
    // removed last.
    peers_.clear();
    accepting_.cancel();
    listener_.reset();
    removeDirectoryAndFiles(directory_);
}

void LoginChannel::drain() {
    // Pending connections are accepted first. The descriptors are copied because read() may erase
    // a peer while the loop runs.
    accept();
    std::vector<int> fds;
    for (const auto& [fd, peer] : peers_) fds.push_back(fd);
    for (const int fd : fds) read(fd);
}

void LoginChannel::accept() {
    pid_t pid = 0;
    for (int fd; (fd = listener_->acceptSameUser(&pid)) >= 0;) {
        auto channel = std::make_unique<LineChannel>(fd);
        // Until trustDescendantsOf sets a pid, ssh_ is 0 and every connection is refused.
        if (ssh_ <= 0 || !descendsFrom(pid, ssh_)) {
            logWarning("A login report connection from process " + std::to_string(pid) +
                       ", which this attempt's ssh did not start, was refused");
            continue;
        }
        // The one-byte greeting tells the peer it was accepted; if it cannot be written, the peer
        // is not kept.
        std::string accepted(1, kLoginAccepted);
        if (!channel->writeSome(accepted)) continue;
        Peer& peer = peers_[fd];
        peer.channel = std::move(channel);
        peer.reading = loop_.watch(fd, [this, fd] { read(fd); });
    }
}

void LoginChannel::read(int fd) {
    const auto found = peers_.find(fd);
    // A descriptor that is no longer in peers_ is ignored.
    if (found == peers_.end()) return;
    bool closed = false;
    auto lines = found->second.channel->readLines(closed, kMaxReport);
    // lines is a local copy, so the reports read just before the close are still handled after the
    // peer is erased.
    if (closed) peers_.erase(found);
    for (auto& line : lines) {
        // Each line is wiped once handled, since a report may carry a typed answer.
        const WipeOnExit wipeLine(line);
        if (const auto report = parseLoginReport(line)) {
            reported_(*report);
        } else {
            logWarning("A login report that is not one was ignored");
        }
    }
}

}  // namespace moletrail::app
