// An end-to-end check of a SOCKS5 tunnel: through the proxy on
// 127.0.0.1:port, ask the far end for a connection that no server can make
// (127.0.0.1 at port 0, where nothing can listen), and wait for its answer.
// The answer, a refusal whatever the server's address, NAT or forwarding
// rules, proves the round trip; a tunnel whose server is gone gives none,
// however healthy the local proxy looks. Nothing is connected at the far
// end, so the server logs no connection to itself. Non-blocking, driven by
// an event loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/system/descriptor.h"

namespace moletrail {

class SocksProbe {
  public:
    enum class Result {
        kPending,
        // The proxy granted the request: the far end connected.
        kPassed,
        // The proxy took the request and closed without a reply: how ssh
        // passes on the server's refusal of the connection. Only ssh's log
        // tells whether the server answered, and how.
        kClosedUnanswered,
        // The proxy is not there, or refused in SOCKS terms.
        kFailed,
    };

    // Starts the check of the proxy at 127.0.0.1:proxyPort. None when no
    // socket can be made.
    static std::unique_ptr<SocksProbe> start(int proxyPort);
    SocksProbe(const SocksProbe&) = delete;
    SocksProbe& operator=(const SocksProbe&) = delete;

    int fd() const { return fd_.get(); }
    bool wantsWrite() const { return stage_ == Stage::kConnecting; }
    // Takes the next step when fd() is ready.
    Result advance();
    const std::string& problem() const { return problem_; }

  private:
    enum class Stage { kConnecting, kAwaitingReply };
    SocksProbe(Descriptor fd, std::string request)
        : fd_(std::move(fd)), request_(std::move(request)) {}
    Result fail(std::string problem);

    Descriptor fd_;
    std::string request_;
    Stage stage_ = Stage::kConnecting;
    std::string received_;
    std::string problem_;
};

}  // namespace moletrail
