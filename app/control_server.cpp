/*
 * Runs the control socket on the event loop. The listener's watch drives accept(), which gives
 * each client a LineChannel and a read watch. serve() turns each complete line into an answer
 * through answerRequest and hands it to queue(), which appends it to the client's buffer and lets
 * flush() write what the socket takes, adding a write watch while bytes remain. statusChanged()
 * queues the status line to watching clients the same way. Clients live in clients_ by descriptor,
 * and queue, flush and the target may erase one, so the code looks a client up again after such
 * calls.
 */
#include "app/control_server.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/system/log.h"

namespace moletrail::app {

ControlServer::ControlServer(EventLoop& loop, LocalListener listener, ControlTarget& target)
    : loop_(loop), listener_(std::move(listener)), target_(target), pid_(::getpid()) {
    // The pid is read once here because it goes into every status object this server writes.
    accepting_ = loop_.watch(listener_.fd(), [this] { accept(); });
}

void ControlServer::accept() {
    // Accepting repeats until the listener gives no descriptor, so one readiness callback takes
    // every pending connection.
    for (;;) {
        const int fd = listener_.acceptSameUser();
        if (fd < 0) {
            // Out of descriptors, the listener stays readable and the loop would call accept()
            // again at once. Any other failure, such as nothing pending, just ends this round.
            if (errno == EMFILE || errno == ENFILE) restAccepting();
            return;
        }
        // When the table is full and makeRoom finds nobody to drop, the refusal is written once,
        // with no queue, and the descriptor is not kept.
        if (clients_.size() >= kMaxClients && !makeRoom()) {
            LineChannel refused(fd);
            std::string line =
                refusal("the main application serves " + std::to_string(kMaxClients) +
                        " control clients already; try again later") +
                "\n";
            refused.writeSome(line);
            continue;
        }
        // A client got a descriptor, so the next shortage is logged again.
        rested_ = false;
        Client& client = clients_[fd];
        client.since = EventLoop::Clock::now();
        client.channel = std::make_unique<LineChannel>(fd);
        client.reading = loop_.watch(fd, [this, fd] { serve(fd); });
    }
}

bool ControlServer::makeRoom() {
    // A client may be dropped only if it connected at least a second ago, never sent a line and is
    // not watching. Of two such clients connected 5 s and 3 s ago, the 5 s one goes.
    constexpr auto kSilent = std::chrono::seconds(1);
    const auto silentSince = EventLoop::Clock::now() - kSilent;
    auto oldest = clients_.end();
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        const Client& client = it->second;
        if (client.spoke || client.watching || client.since > silentSince) continue;
        if (oldest == clients_.end() || client.since < oldest->second.since) oldest = it;
    }
    if (oldest == clients_.end()) return false;
    clients_.erase(oldest);
    return true;
}

void ControlServer::restAccepting() {
    constexpr Duration kRest{100};
    // Logs only the first rest since the last accepted client, so a long shortage writes one line.
    if (!std::exchange(rested_, true)) {
        logLine("No descriptor is left for a control client; accepting rests a moment");
    }
    // The listener is unwatched while resting and is watched again once kRest has passed.
    accepting_.cancel();
    resting_ = loop_.after(
        kRest, [this] { accepting_ = loop_.watch(listener_.fd(), [this] { accept(); }); });
}

void ControlServer::serve(int fd) {
    bool closed = false;
    // readLines also reports whether the peer closed its side; lines read before the close are
    // still answered below.
    const auto lines = clients_.at(fd).channel->readLines(closed);
    // A client that sent anything is never chosen by makeRoom.
    if (!lines.empty()) clients_.at(fd).spoke = true;
    for (const auto& line : lines) {
        bool subscribe = false;
        const std::string answer = answerRequest(line, target_, pid_, &subscribe);
        // A request (quit) may have ended this server's clients.
        const auto found = clients_.find(fd);
        if (found == clients_.end()) return;
        if (subscribe) found->second.watching = true;
        queue(fd, answer);
        // queue drops a client whose buffer would pass kMaxQueued or whose write fails; its
        // remaining lines are then left unanswered.
        if (!clients_.contains(fd)) return;
    }
    // On close, reading stops, and finished makes flush erase the client once its queue is empty;
    // with nothing queued it goes now.
    if (!closed) return;
    Client& client = clients_.at(fd);
    client.reading.cancel();
    client.finished = true;
    client.watching = false;
    if (client.queued.empty()) clients_.erase(fd);
}

void ControlServer::queue(int fd, const std::string& line) {
    Client& client = clients_.at(fd);
    // The bound counts the newline: with 1048570 bytes queued, a 6-byte line gives 1048577 >
    // 1048576 and drops the client, while a 5-byte line fits exactly.
    if (client.queued.size() + line.size() + 1 > kMaxQueued) {
        logLine("A control client that does not read its answers was disconnected");
        clients_.erase(fd);
        return;
    }
    client.queued += line;
    client.queued += '\n';
    // Flushing at once means most answers leave without a write watch.
    flush(fd);
}

void ControlServer::flush(int fd) {
    Client& client = clients_.at(fd);
    // After writeSome, queued holds only what is still unwritten; a false return drops the client.
    if (!client.channel->writeSome(client.queued)) {
        clients_.erase(fd);
        return;
    }
    if (client.queued.empty()) {
        client.writing.cancel();
        if (client.finished) clients_.erase(fd);
    } else if (!client.writing.active()) {
        client.writing = loop_.watch(
            fd, [this, fd] { flush(fd); }, true);
    }
}

void ControlServer::statusChanged() {
    const std::string line = statusLine(target_, pid_);
    // Descriptors are collected first because queue may erase clients, which must not happen while
    // the map is being iterated.
    std::vector<int> watching;
    for (const auto& [fd, client] : clients_) {
        if (client.watching) watching.push_back(fd);
    }
    for (const int fd : watching) {
        if (clients_.contains(fd)) queue(fd, line);
    }
}

}  // namespace moletrail::app
