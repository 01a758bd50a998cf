// Why an ssh connection failed, read from the log of one ssh run (-E FILE
// with ssh's standard error appended): one outcome a person can act on, and
// a sentence that says it.
#pragma once

#include <optional>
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
    kLocalPortUnavailable,   // a local port (SOCKS, a forward's) could not be set up
    kForwardingRefused,      // the server refused a forward (its rules, or its port in use)
    kRemotePortHeld,         // the server still holds a remote forward's port from a dead session
    kMethodRefused,          // the server offers no login method the profile has
    kKeyRefused,             // the server did not take the key (its type, or not authorized)
    kClosedByServer,         // the server ended the connection
    kKilled,                 // ssh was stopped by a signal
    kOther,                  // none of the above: the reason is ssh's last line
};

struct SshFailure {
    SshOutcome outcome = SshOutcome::kOther;
    std::string reason;  // one line for a person, free of control characters
};

// The outcome of an ssh run from its log, or from the log's tail (its first
// line may be cut). Only ssh's own messages, whole lines in the form ssh
// prints them, decide; the last one wins, as ssh's fatal message is the last
// it writes. The same file holds text that the server or the relay chose (a
// login banner, a disconnect message, version lines, the relay's output), so
// the two outcomes that end retries, a refused login and a changed host key,
// are given only when their line ends the log and no message of ssh that
// carries the server's text (a disconnect message, a key exchange offer)
// came before it.
SshFailure classifySshLog(std::string_view log);

// A login that no stored secret mends, from ssh's log so far: the server
// takes no method ssh tried (method-refused), or did not take the key
// (key-refused). None otherwise.
std::optional<SshFailure> unmendableLogin(std::string_view log);

// ssh's line for a channel the server would not open ("channel N: open
// failed: REASON[: TEXT]"); none for any other line. Any such answer proves
// that the server was reached through the tunnel. `prohibited` when the
// server refused it by its rules (forwarding off, a target it does not
// permit) rather than failing to connect on its side.
struct ChannelRefusal {
    bool prohibited = false;
    std::string text;  // REASON[: TEXT], for a person
};
std::optional<ChannelRefusal> channelOpenFailure(std::string_view line);

// The server's port of the remote forward it last refused in `log`; none
// when it refused none.
std::optional<int> refusedRemotePort(std::string_view log);

}  // namespace moletrail
