// An end-to-end check of a SOCKS5 tunnel: through the proxy on
// 127.0.0.1:port, ask the far end to connect to an address, and wait for the
// far end to answer. A tunnel whose server is gone gives no answer, however
// healthy the local proxy looks. Non-blocking, driven by an event loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/system/descriptor.h"

namespace moletrail {

class SocksProbe {
  public:
    enum class Result { kPending, kPassed, kFailed };

    // Starts the check of the proxy at 127.0.0.1:proxyPort, asking for a
    // connection to the IPv4 address `target` (as the far end sees it) at
    // `targetPort`. None when no socket can be made.
    static std::unique_ptr<SocksProbe> start(int proxyPort, const std::string& target,
                                             int targetPort);
    SocksProbe(const SocksProbe&) = delete;
    SocksProbe& operator=(const SocksProbe&) = delete;

    int fd() const { return fd_.get(); }
    bool wantsWrite() const { return stage_ == Stage::kConnecting; }
    // Takes the next step when fd() is ready. Passed when the far end
    // answered: its first bytes, or its refusal of the connection, which the
    // proxy reports by closing. Failed when the proxy refused the request
    // or is not there.
    Result advance();
    const std::string& problem() const { return problem_; }

  private:
    enum class Stage { kConnecting, kAwaitingReply, kAwaitingFarEnd };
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
