// Why an ssh connection failed, read from ssh's own log (-E FILE, any log
// level): one outcome a person can act on, and a sentence that says it.
#pragma once

#include <string>
#include <string_view>

namespace moletrail {

enum class SshOutcome {
    kAuthenticationRefused,  // the server refused the password, passphrase or key
    kHostKeyChanged,         // the recorded host key no longer matches
    kConnectionRefused,      // nothing listens at the server's port
    kTimedOut,               // no answer in time, or the keep-alives went unanswered
    kNameNotResolved,        // the server's name has no address
    kNetworkUnreachable,     // no route to the server
    kProxyFailed,            // the proxy refused, or wants a password it did not get
    kForwardingRefused,      // the SOCKS port could not be set up
    kClosedByServer,         // the server ended the connection
    kKilled,                 // ssh was stopped by a signal
    kOther,                  // none of the above: the reason is ssh's last line
};

struct SshFailure {
    SshOutcome outcome = SshOutcome::kOther;
    std::string reason;  // one sentence for a person
};

// The outcome of an ssh run from its log. The most telling line wins (an
// authentication failure over the "connection closed" that follows it).
SshFailure classifySshLog(std::string_view log);

}  // namespace moletrail
