#include "profiles/ssh_outcome.h"

#include <gtest/gtest.h>

namespace moletrail {
namespace {

// Excerpts of real ssh logs (LogLevel DEBUG, -E), each with the outcome a
// person should be told.
TEST(SshOutcomeTest, LogExcerpts) {
    struct Case {
        const char* name;
        const char* log;
        SshOutcome outcome;
        const char* reasonHas;
    };
    const Case cases[] = {
        {"wrong password",
         "debug1: Authentications that can continue: publickey,password,keyboard-interactive\n"
         "debug1: Next authentication method: password\n"
         "Permission denied, please try again.\n"
         "Permission denied, please try again.\n"
         "alice@127.0.0.1: Permission denied (publickey,password,keyboard-interactive).\n"
         "Disconnected from 127.0.0.1 port 2222\n",
         SshOutcome::kAuthenticationRefused, "moletrail password set"},
        {"host key changed",
         "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
         "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
         "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
         "Host key for [127.0.0.1]:2222 has changed and you have requested strict checking.\n"
         "Host key verification failed.\n",
         SshOutcome::kHostKeyChanged, "forget-host-key"},
        {"connection refused",
         "debug1: Connecting to 127.0.0.1 [127.0.0.1] port 1.\n"
         "debug1: connect to address 127.0.0.1 port 1: Connection refused\n"
         "ssh: connect to host 127.0.0.1 port 1: Connection refused\n",
         SshOutcome::kConnectionRefused, "connect to host 127.0.0.1 port 1: Connection refused"},
        {"name not resolved",
         "ssh: Could not resolve hostname nonexistent.invalid: Name or service not known\n",
         SshOutcome::kNameNotResolved, "Could not resolve hostname nonexistent.invalid"},
        {"offline resolver",
         "ssh: Could not resolve hostname example.org: Temporary failure in name resolution\n",
         SshOutcome::kNameNotResolved, "Temporary failure"},
        {"timed out", "ssh: connect to host 10.1.2.3 port 22: Connection timed out\n",
         SshOutcome::kTimedOut, "Connection timed out"},
        {"keep-alives unanswered",
         "debug1: Sending command: true\nTimeout, server 127.0.0.1 not responding.\n",
         SshOutcome::kTimedOut, "stopped answering"},
        {"network unreachable", "ssh: connect to host 10.1.2.3 port 22: Network is unreachable\n",
         SshOutcome::kNetworkUnreachable, "Network is unreachable"},
        {"proxy wants a password",
         "debug1: Executing proxy command: exec connect-proxy -d -w 8 -H p:3128 h 22\n"
         "HTTP/1.0 407 Proxy Authentication Required\n"
         "FATAL: failed to begin relaying via HTTP.\n"
         "kex_exchange_identification: Connection closed by remote host\n"
         "Connection closed by UNKNOWN port 65535\n",
         SshOutcome::kProxyFailed, "--proxy-user"},
        {"proxy refused",
         "FATAL: failed to begin relaying via SOCKS.\n"
         "kex_exchange_identification: Connection closed by remote host\n",
         SshOutcome::kProxyFailed, "proxy refused"},
        {"SOCKS port taken",
         "bind [127.0.0.1]:7070: Address already in use\n"
         "channel_setup_fwd_listener_tcpip: cannot listen to port: 7070\n"
         "Could not request local forwarding.\n",
         SshOutcome::kForwardingRefused, "SOCKS port"},
        {"server side killed",
         "debug1: client_input_channel_req: channel 0 rtype keepalive@openssh.com reply 1\n"
         "channel 1: open failed: connect failed: Connection refused\n"
         "Connection to 127.0.0.1 closed by remote host.\n"
         "Transferred: sent 2920, received 3012 bytes, in 5.2 seconds\n"
         "Bytes per second: sent 561.5, received 579.2\n",
         SshOutcome::kClosedByServer, "closed the connection"},
        {"killed", "Killed by signal 15.\n", SshOutcome::kKilled, "stopped"},
        {"something else", "debug1: x\nno matching host key type found. Their offer: ssh-dss\n",
         SshOutcome::kOther, "no matching host key type"},
        {"nothing", "debug1: only debug\n", SshOutcome::kOther, "without saying why"},
    };
    for (const auto& c : cases) {
        const SshFailure failure = classifySshLog(c.log);
        EXPECT_EQ(failure.outcome, c.outcome) << c.name;
        EXPECT_NE(failure.reason.find(c.reasonHas), std::string::npos)
            << c.name << ": " << failure.reason;
        EXPECT_EQ(failure.reason.find("ssh: "), std::string::npos) << c.name;
    }
}

}  // namespace
}  // namespace moletrail
