// A tunnel's ssh process: starting it, reading what it writes into its log,
// keeping that log small while it runs, and ending it. The ssh of the last
// attempt may still be ending when the next one is due: the next one starts
// once it is gone, when the ports it held are free again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/system/descriptor.h"
#include "platform/system/event_loop.h"
#include "platform/system/process.h"

namespace moletrail::app {

// ssh's output as it comes through the pipe, in pieces of any size, cut
// into lines.
class SshOutputLines {
  public:
    using Line = std::function<void(std::string_view)>;
    // Takes the next piece (`ended`: the last one), tells `line` each whole
    // line, and returns what the log keeps of them: every line but those
    // that record where a connection through the tunnel went. A line longer
    // than anything ssh writes is cut rather than held, and the unfinished
    // line at the end is kept; neither is told to `line`.
    std::string take(std::string_view piece, bool ended, const Line& line);
    void clear() { partial_.clear(); }

  private:
    std::string partial_;
};

class SshChild {
  public:
    struct Events {
        // Each whole line ssh writes, before the log's filter.
        SshOutputLines::Line line;
        // The running ssh ended by itself (not by stop()): what it wrote last
        // is in the log by then.
        std::function<void()> ended;
    };
    // How often the log's size is looked at while ssh runs.
    static constexpr std::chrono::milliseconds kTrimEvery{30000};

    // `logPath`: the log ssh's output goes to (see SshOutputLines).
    SshChild(EventLoop& loop, std::string logPath, Events events,
             std::chrono::milliseconds trimEvery = kTrimEvery);
    SshChild(const SshChild&) = delete;
    SshChild& operator=(const SshChild&) = delete;

    const std::string& logPath() const { return logPath_; }
    // The end of the log, as readSshLog reads it.
    std::string readLog() const;
    // The running ssh's process id; 0 when none runs (an ending one is not).
    pid_t pid() const;
    // Whether the ssh of the last attempt is still ending.
    bool ending() const;
    // Whether an ssh of this tunnel runs: the current one or the ending one.
    bool running() const;

    // Starts `command` with its output read into the log; false, with errno
    // set, when it cannot be started.
    bool start(ChildOptions command);
    // Reads what ssh has written until now, so that the log has it.
    void readOutput();
    // Ends the running ssh without telling `ended`, and forgets a start that
    // waited for the ending one.
    void stop();
    // Runs `start` once the ending ssh is gone (unless stop() comes first).
    void startWhenEnded(std::function<void()> start);
    // Runs `then` once no ssh of this tunnel runs any more: at once, or when
    // the one that is ending is gone.
    void whenEnded(std::function<void()> then);

  private:
    void childEnded();
    void closeOutput();
    void trimLog();

    EventLoop& loop_;
    std::string logPath_;
    Events events_;
    std::chrono::milliseconds trimEvery_;

    std::unique_ptr<OwnedChild> child_;
    // ssh's log comes through a pipe and is written to logPath_ without the
    // lines that record where connections went.
    Descriptor output_;
    Descriptor logFile_;
    SshOutputLines lines_;
    EventLoop::Handle outputWatch_;
    EventLoop::Handle logTrim_;
    std::unique_ptr<OwnedChild> ending_;
    std::function<void()> startWhenEnded_;
    std::function<void()> whenEnded_;
};

}  // namespace moletrail::app
