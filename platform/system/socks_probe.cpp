/*
 * Drives a SOCKS5 exchange over a non-blocking loopback socket in two stages. start() begins the
 * connect and prepares the greeting and the CONNECT request. After that, each advance() call moves
 * the probe on once the loop reports the descriptor ready. In the connecting stage, advance()
 * reads the connect's outcome and sends both messages at once. Afterwards it appends every
 * received chunk to received_ and parses the two-byte method reply and the CONNECT reply as bytes
 * arrive, answering kPending until enough are in. Every kFailed result goes through fail(), so
 * problem() holds its text.
 */
#include "platform/system/socks_probe.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace moletrail {

namespace {

constexpr char kVersion = 5;
// The method selection (no authentication) and the reply's fixed part.
constexpr std::size_t kMethodReply = 2;
constexpr std::size_t kReplyHead = 4;

// Length of a reply's address and port for its address type; 0 when unknown.
std::size_t addressLength(const std::string& received) {
    const std::size_t at = kMethodReply + kReplyHead;
    // The address type is the last byte of the reply's fixed head; advance() calls this only once
    // at least this many bytes have arrived, so the index is in range.
    switch (received[at - 1]) {
        case 1:
            return 4 + 2;
        case 4:
            return 16 + 2;
        case 3:
            // A domain name carries its length in the byte after the type: for a 9-byte name the
            // rest is 1 + 9 + 2 = 12. Until that byte arrives, the length is unknown and 0 is
            // returned.
            return received.size() > at ? 1 + static_cast<unsigned char>(received[at]) + 2 : 0;
        default:
            return 0;
    }
}

}  // namespace

std::unique_ptr<SocksProbe> SocksProbe::start(int proxyPort) {
    // The non-blocking connect normally returns before it completes; advance() learns the result
    // through SO_ERROR once the socket is writable.
    Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return nullptr;
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(static_cast<std::uint16_t>(proxyPort));
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&proxy), sizeof proxy);  // completes later

    // Greeting (one method: none) and the CONNECT request to 127.0.0.1 at
    // port 0, sent together.
    const std::string request{kVersion, 1, 0, kVersion, 1, 0, 1, 127, 0, 0, 1, 0, 0};
    return std::unique_ptr<SocksProbe>(new SocksProbe(std::move(fd), std::move(request)));
}

SocksProbe::Result SocksProbe::fail(std::string problem) {
    problem_ = std::move(problem);
    return Result::kFailed;
}

SocksProbe::Result SocksProbe::advance() {
    if (stage_ == Stage::kConnecting) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) return fail(std::string("the SOCKS port refused: ") + std::strerror(error));
        // A partial send is not resumed: anything short of the whole request fails the probe.
        if (::send(fd_.get(), request_.data(), request_.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request_.size())) {
            return fail("the SOCKS port did not take the request");
        }
        stage_ = Stage::kAwaitingReply;
        return Result::kPending;
    }
    char buffer[512];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
        // A wakeup with nothing to read, or an interrupted call, leaves the probe waiting.
        if (errno == EAGAIN || errno == EINTR) return Result::kPending;
        return fail(std::string("the SOCKS port failed: ") + std::strerror(errno));
    }
    if (n == 0) {
        if (received_.size() < kMethodReply)
            return fail("the SOCKS port closed before it answered");
        // Exactly the method reply followed by a close means the request was taken but no CONNECT
        // reply came.
        if (received_.size() == kMethodReply) return Result::kClosedUnanswered;
        return fail("the SOCKS port closed in the middle of its reply");
    }
    received_.append(buffer, static_cast<std::size_t>(n));
    // Version and method are checked as soon as their two bytes are in, before the rest of the
    // reply.
    if (received_.size() >= kMethodReply && (received_[0] != kVersion || received_[1] != 0)) {
        return fail("the SOCKS port does not speak SOCKS5 without a password");
    }
    if (received_.size() < kMethodReply + kReplyHead) return Result::kPending;
    // The reply field is the second byte of the reply head; any nonzero code is a refusal.
    if (received_[kMethodReply + 1] != 0) {
        return fail("the SOCKS port refused the connection (reply " +
                    std::to_string(static_cast<unsigned char>(received_[kMethodReply + 1])) + ")");
    }
    const std::size_t length = addressLength(received_);
    // With more than six bytes and still no length, the type is none of 1, 3 and 4. With exactly
    // six, a domain reply may still be waiting for its length byte.
    if (length == 0)
        return received_.size() > kMethodReply + kReplyHead
                   ? fail("the SOCKS reply is not understood")
                   : Result::kPending;
    // For an IPv4 reply, 2 + 4 + 6 = 12 bytes complete the exchange; any bytes beyond are not
    // examined.
    const std::size_t whole = kMethodReply + kReplyHead + length;
    return received_.size() < whole ? Result::kPending : Result::kPassed;
}

}  // namespace moletrail
