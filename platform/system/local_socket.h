// A Unix stream socket for the programs of one user: a listener that
// answers only peers of the same user, lines in and out, and a client that
// sends one line and reads one line back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/descriptor.h"
#include "platform/system/problem.h"

namespace moletrail {

class LocalListener {
  public:
    // Listens at `path` (mode 0600), replacing what lies there: call it
    // only while holding the instance lock. None, with the reason in
    // `problem`, when it cannot.
    static std::optional<LocalListener> listenAt(const std::string& path, std::string& problem);
    LocalListener(LocalListener&& other) noexcept = default;
    LocalListener& operator=(LocalListener&&) = delete;
    ~LocalListener();  // closes it and removes the path

    int fd() const { return fd_.get(); }
    // A waiting connection from a process of this user, non-blocking; -1
    // when none waits, or when the peer is another user (it is closed).
    // `peerPid`, when given, gets the connecting process's id.
    int acceptSameUser(pid_t* peerPid = nullptr);

  private:
    LocalListener(Descriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    Descriptor fd_;
    std::string path_;
};

// One accepted connection, read and written a line at a time.
class LineChannel {
  public:
    explicit LineChannel(int fd) : fd_(fd) {}  // owns it from here on
    LineChannel(const LineChannel&) = delete;
    LineChannel& operator=(const LineChannel&) = delete;

    int fd() const { return fd_.get(); }
    // Reads what has arrived: the complete lines, in order, also those that
    // came just before the peer closed its side. Sets `closed` when the peer
    // is gone or sent a line longer than `maxLine` (which is not returned,
    // nor anything after it).
    std::vector<std::string> readLines(bool& closed, std::size_t maxLine = 64 * 1024);
    // Writes as much of `pending` as the socket takes now, without waiting,
    // and removes it from `pending`; false when the peer is gone.
    bool writeSome(std::string& pending);
    // Writes the line and a newline; false when the peer is gone or does not
    // read (a reply that cannot be written in a few seconds is dropped).
    bool writeLine(const std::string& line);

  private:
    Descriptor fd_;
    std::string pending_;
};

// A connected client socket to `path` (blocking); none, with the reason in
// `problem`, when it cannot connect (`absent` when no program listens there).
Descriptor connectLocal(const std::string& path, Problem& problem);

// Connects to `path`, sends `line`, and returns the first line of the
// answer; none, with the reason in `problem`, when nothing listens there
// (`absent`) or no answer comes within `timeoutMs`.
std::optional<std::string> exchangeLine(const std::string& path, const std::string& line,
                                        int timeoutMs, Problem& problem);

// Connects to `path`, sends `line`, and hands each line that comes back to
// `onLine` until the peer closes or `onLine` returns false. False, with the
// reason in `problem` (`absent` as for exchangeLine), when it cannot connect.
bool streamLines(const std::string& path, const std::string& line,
                 const std::function<bool(const std::string&)>& onLine, Problem& problem);

}  // namespace moletrail
