#include "profiles/ssh_outcome.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "platform/model/utf8.h"

namespace moletrail {

namespace {

// Whose message a pattern describes.
enum class Writer {
    kSsh,    // ssh itself: a whole line of its log
    kRelay,  // the relay (connect-proxy): one of its messages
};

// How far a message of ssh runs that ends with text the server chose: ssh
// logs that text with the server's newlines in it, so the lines after the
// first are the server's, however much they look like ssh's.
enum class ServerText {
    kNone,
    kToDisconnected,  // up to the "Disconnected from ..." that ssh logs next
    kToEnd,           // to the end of the log: ssh's fatal message
};

struct Pattern {
    Writer writer;
    // The first line of the message as its writer prints it: '*' stands for
    // any text, '%' for one word (a user, host, port or list: no spaces).
    std::string_view form;
    SshOutcome outcome;
    // Empty: the message itself is the reason; else the reason, followed by
    // the server's text if the message carries some.
    std::string_view reason;
    bool endOnly = false;  // says that the connection ended, not why
    ServerText serverText = ServerText::kNone;
};

constexpr std::string_view kClosed = "the server closed the connection";
constexpr std::string_view kReset = "the server reset the connection";
constexpr std::string_view kNoLocalPort =
    "a local port (the SOCKS port or a forward's) could not be set up: it is in use or not "
    "allowed";

// A message takes the outcome of the first pattern it matches. Forms are the
// lines of OpenSSH 9.2 and of Debian's connect-proxy.
constexpr Pattern kPatterns[] = {
    {Writer::kSsh, "%@%: Permission denied (%).", SshOutcome::kAuthenticationRefused,
     "the server refused the password or key; store the right one with 'moletrail password set'"},
    {Writer::kSsh, "Host key for % has changed and you have requested strict checking.",
     SshOutcome::kHostKeyChanged,
     "the server's host key has changed since the first connection, so no secret was sent; if "
     "the change is expected, run 'moletrail profile forget-host-key'"},
    {Writer::kSsh, "Host key verification failed.", SshOutcome::kHostKeyChanged,
     "the server's host key could not be verified, so no secret was sent; if the server's key "
     "changed on purpose, run 'moletrail profile forget-host-key'"},
    {Writer::kSsh, "ssh: Could not resolve hostname %: *", SshOutcome::kNameNotResolved, ""},
    {Writer::kSsh, "ssh: connect to host % port %: Connection refused",
     SshOutcome::kConnectionRefused, ""},
    {Writer::kSsh, "ssh: connect to host % port %: Connection timed out", SshOutcome::kTimedOut,
     ""},
    {Writer::kSsh, "ssh: connect to host % port %: Network is unreachable",
     SshOutcome::kNetworkUnreachable, ""},
    {Writer::kSsh, "ssh: connect to host % port %: No route to host",
     SshOutcome::kNetworkUnreachable, ""},
    {Writer::kSsh, "ssh: connect to host % port %: *", SshOutcome::kOther, ""},
    {Writer::kSsh, "Connection timed out during banner exchange", SshOutcome::kTimedOut, ""},
    {Writer::kSsh, "Connection to % port % timed out", SshOutcome::kTimedOut,
     "the server stopped answering before the tunnel was up"},
    {Writer::kSsh, "Timeout, server % not responding.", SshOutcome::kTimedOut,
     "the server stopped answering (its keep-alive checks went unanswered)"},
    {Writer::kSsh, "Read from remote host %: Connection timed out", SshOutcome::kTimedOut,
     "the server stopped answering: nothing came back on the connection (a dead link)"},
    {Writer::kSsh, "bind [%]:%: *", SshOutcome::kLocalPortUnavailable, kNoLocalPort},
    {Writer::kSsh, "channel_setup_fwd_listener_tcpip: cannot listen to port: %",
     SshOutcome::kLocalPortUnavailable, kNoLocalPort},
    {Writer::kSsh, "Could not request local forwarding.", SshOutcome::kLocalPortUnavailable,
     kNoLocalPort},
    {Writer::kSsh, "Error: remote port forwarding failed for listen port %",
     SshOutcome::kForwardingRefused,
     "the server refused a remote forward: it allows none (AllowTcpForwarding local or no, "
     "DisableForwarding), or its port there is in use"},
    {Writer::kSsh, "Killed by signal %.", SshOutcome::kKilled, "ssh was stopped"},
    {Writer::kSsh, "Connection to % closed by remote host.", SshOutcome::kClosedByServer, kClosed,
     true},
    {Writer::kSsh, "kex_exchange_identification: Connection closed by remote host",
     SshOutcome::kClosedByServer, kClosed, true},
    {Writer::kSsh, "kex_exchange_identification: read: Connection reset by peer",
     SshOutcome::kClosedByServer, kReset, true},
    {Writer::kSsh, "Connection closed by % port %", SshOutcome::kClosedByServer, kClosed, true},
    {Writer::kSsh, "Connection reset by % port %", SshOutcome::kClosedByServer, kReset, true},
    {Writer::kSsh, "client_loop: send disconnect: *", SshOutcome::kClosedByServer, "", true},
    {Writer::kSsh, "Received disconnect from % port %: *", SshOutcome::kClosedByServer, kClosed,
     false, ServerText::kToDisconnected},
    {Writer::kSsh, "Disconnected from % port %", SshOutcome::kClosedByServer, "", true},
    {Writer::kSsh, "banner exchange: Connection to % port %: *", SshOutcome::kOther, "", true},
    {Writer::kSsh, "ssh_dispatch_run_fatal: Connection to % port %: *", SshOutcome::kOther, ""},
    {Writer::kSsh, "Unable to negotiate with % port %: *", SshOutcome::kOther, "", false,
     ServerText::kToEnd},
    // The relay's messages count only when the relay gave up ("FATAL: "),
    // and the most telling of them explains ssh's "connection closed".
    {Writer::kRelay, "DEBUG: <<< \"HTTP/% 407 *", SshOutcome::kProxyFailed,
     "the proxy wants a user name and password; give them with 'moletrail profile add "
     "--proxy-user' and '--proxy-password-stdin'"},
    {Writer::kRelay, "FATAL: failed to begin relaying via *", SshOutcome::kProxyFailed,
     "the proxy refused to connect to the server"},
    {Writer::kRelay, "FATAL: Unable to connect to relay host*", SshOutcome::kProxyFailed,
     "the proxy cannot be reached"},
    {Writer::kRelay, "FATAL: *", SshOutcome::kProxyFailed, ""},
};

// ssh formats each message in a 1 KiB buffer: a longer line is not one of
// its messages, and a message with the server's newlines in it ends within
// that much text.
constexpr std::size_t kLongestMessage = 1024;
constexpr std::size_t kLongestReason = 200;

constexpr std::string_view kDisconnected = "Disconnected from ";
constexpr std::string_view kRelayFatal = "FATAL: ";
constexpr std::string_view kRelayStarts[] = {"DEBUG: ", "ERROR: ", kRelayFatal};

bool isWildcard(char c) {
    return c == '*' || c == '%';
}

// Walks all ways through the form at once (a set of positions in it), so a
// long hostile line costs its length times the form's, never more.
bool hasForm(std::string_view text, std::string_view form) {
    const std::size_t firstWildcard = form.find_first_of("*%");
    if (firstWildcard == std::string_view::npos) return text == form;
    if (!text.starts_with(form.substr(0, firstWildcard))) return false;
    if (!text.ends_with(form.substr(form.find_last_of("*%") + 1))) return false;
    std::vector<char> at(form.size() + 1, 0);
    std::vector<char> next(form.size() + 1);
    const auto skipEmptyWildcards = [&form](std::vector<char>& positions) {
        for (std::size_t i = 0; i < form.size(); ++i) {
            if (positions[i] && isWildcard(form[i])) positions[i + 1] = 1;
        }
    };
    at[0] = 1;
    skipEmptyWildcards(at);
    for (const char c : text) {
        std::fill(next.begin(), next.end(), 0);
        bool alive = false;
        for (std::size_t i = 0; i < form.size(); ++i) {
            if (!at[i]) continue;
            if (form[i] == '*' || (form[i] == '%' && c != ' ')) {
                next[i] = alive = true;
            } else if (!isWildcard(form[i]) && form[i] == c) {
                next[i + 1] = alive = true;
            }
        }
        if (!alive) return false;
        skipEmptyWildcards(next);
        at.swap(next);
    }
    return at[form.size()];
}

const Pattern* patternOf(Writer writer, std::string_view message) {
    if (message.size() > kLongestMessage) return nullptr;
    for (const Pattern& pattern : kPatterns) {
        if (pattern.writer == writer && hasForm(message, pattern.form)) return &pattern;
    }
    return nullptr;
}

// A one-line text for a person from text a server may have chosen: control
// characters (which a terminal would obey) become spaces, bytes that are not
// UTF-8 become '?', and it ends after kLongestReason bytes.
std::string personText(std::string_view text) {
    const bool utf8 = isValidUtf8(text);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // C1 controls (U+0080..U+009F) are terminal commands too.
        const bool c1 = utf8 && byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (byte < 0x20 || byte == 0x7F || c1) {
            if (c1) ++i;
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else if (byte >= 0x80 && !utf8) {
            out += '?';
        } else if (byte != ' ' || (!out.empty() && out.back() != ' ')) {
            out += static_cast<char>(byte);
        }
    }
    if (out.size() > kLongestReason) {
        std::size_t cut = kLongestReason;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
        out += "...";
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string messageText(std::string_view line) {
    if (line.starts_with("ssh: ")) line.remove_prefix(5);
    return personText(line);
}

// The log's lines, split at '\n' alone: ssh ends its own lines with "\r\n",
// and a '\r' inside a line is text a peer sent, which starts no line.
std::vector<std::string_view> linesOf(std::string_view log) {
    std::vector<std::string_view> lines;
    while (!log.empty()) {
        const std::size_t end = log.find('\n');
        std::string_view line = log.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        log.remove_prefix(end + 1);
    }
    return lines;
}

bool isBlank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

bool isRelayLine(std::string_view line) {
    for (const std::string_view start : kRelayStarts) {
        if (line.starts_with(start)) return true;
    }
    return false;
}

// connect-proxy leaves the newline off some messages, so the next one
// follows on the same line.
std::vector<std::string_view> relayMessages(std::string_view line) {
    std::vector<std::string_view> messages;
    while (!line.empty()) {
        std::size_t next = std::string_view::npos;
        for (const std::string_view start : kRelayStarts) {
            next = std::min(next, line.find(start, 1));
        }
        messages.push_back(line.substr(0, next));
        if (next == std::string_view::npos) break;
        line.remove_prefix(next);
    }
    return messages;
}

// Lines that report progress or a single forwarded connection
// ("channel 3: open failed: ..."), not why ssh ended.
bool isProgress(std::string_view line) {
    for (const std::string_view start : {"debug", "channel ", "Warning:", "Authenticated to ",
                                         "Transferred:", "Bytes per second:"}) {
        if (line.starts_with(start)) return true;
    }
    return false;
}

// The text after "port N:...: ": a disconnect message's text in "Received
// disconnect from HOST port N:CODE: TEXT".
std::string_view afterPort(std::string_view line) {
    const std::size_t port = line.find(" port ");
    if (port == std::string_view::npos) return {};
    const std::size_t text = line.find(": ", port);
    return text == std::string_view::npos ? std::string_view() : line.substr(text + 2);
}

bool endsRetries(SshOutcome outcome) {
    return outcome == SshOutcome::kAuthenticationRefused || outcome == SshOutcome::kHostKeyChanged;
}

// What a message of ssh says. ssh often says one thing in consecutive lines, and the first of them
// is the most telling ("Host key for ... has changed", then "Host key verification failed."), so a
// run of them is one verdict with the first one's reason.
struct Verdict {
    SshOutcome outcome;
    std::string reason;
    std::size_t line;  // the run's last line
    bool endOnly;
};

struct Reading {
    std::vector<Verdict> verdicts;
    std::size_t lastWritten = std::string_view::npos;  // the last line of ssh or the server
    std::optional<std::size_t> firstServerText;        // a message of ssh with the server's text
    const Pattern* relay = nullptr;                    // the relay's most telling message
    std::string_view relayMessage;
    bool relayGaveUp = false;
    std::string_view lastUnexplained;  // ssh's last line that no pattern knows
    // ssh sent a password, an answer or a key and the server refused it,
    // with no login accepted after it: its own debug lines say so, before any
    // text of the server's.
    bool triedMethod = false;
    bool credentialRefused = false;
    // The login methods ssh tried (since the server accepted one as one of
    // several it wants: `partialMethod`), the ones the server last said it
    // still takes, whether ssh asked for a secret or was told to try again,
    // and the key ssh offered ("ED25519 SHA256:...") unless the server took
    // it.
    std::vector<std::string> tried;
    std::string canContinue;
    std::string partialMethod;
    bool askedSecret = false;
    std::string refusedKey;

    void readLogin(std::string_view line) {
        if (firstServerText) return;
        constexpr std::string_view kNext = "debug1: Next authentication method: ";
        constexpr std::string_view kCanContinue = "debug1: Authentications that can continue: ";
        constexpr std::string_view kOffering = "debug1: Offering public key: ";
        if (line.starts_with(kNext)) {
            triedMethod = true;
            tried.emplace_back(line.substr(kNext.size()));
        } else if (line.starts_with(kCanContinue)) {
            credentialRefused = triedMethod;
            canContinue = line.substr(kCanContinue.size());
        } else if (line.starts_with(kOffering)) {
            // "PATH TYPE SHA256:... [explicit]": the path may hold spaces.
            const std::size_t hash = line.rfind(" SHA256:");
            const std::size_t type =
                hash == std::string_view::npos ? hash : line.rfind(' ', hash - 1);
            if (type != std::string_view::npos) {
                const std::size_t end = line.find(' ', hash + 1);
                refusedKey =
                    line.substr(type + 1, end == std::string_view::npos ? std::string_view::npos
                                                                        : end - type - 1);
            }
        } else if (line.starts_with("debug1: Server accepts key: ")) {
            refusedKey.clear();
        } else if (line.starts_with("debug1: read_passphrase: ") ||
                   line.starts_with("Permission denied, please try again.")) {
            askedSecret = true;
        } else if (line.starts_with("Authenticated using \"") &&
                   line.ends_with("\" with partial success.")) {
            partialMethod = line.substr(21, line.size() - 21 - 23);
            tried.clear();
        } else if (line.starts_with("Authenticated to ") ||
                   line.starts_with("debug1: Authentication succeeded")) {
            credentialRefused = false;
        }
    }

    // A refused login that no stored secret can mend: the server takes no
    // method ssh tried, or did not take the key itself (no passphrase was
    // asked for: ssh asks only once the server accepts the key).
    std::optional<SshFailure> loginNoSecretMends() const {
        bool offersTried = false;
        for (const auto& method : tried) {
            for (std::size_t start = 0; start <= canContinue.size();) {
                const std::size_t end = std::min(canContinue.find(',', start), canContinue.size());
                if (canContinue.compare(start, end - start, method) == 0) offersTried = true;
                start = end + 1;
            }
        }
        const std::string methods = personText(canContinue);
        if (canContinue.empty()) return std::nullopt;
        if (!offersTried && !partialMethod.empty()) {
            return SshFailure{SshOutcome::kMethodRefused,
                              "the server accepted the " + personText(partialMethod) +
                                  " login and wants " + methods +
                                  " as well, which this profile does not offer"};
        }
        if (tried.empty() && !askedSecret) {
            return SshFailure{SshOutcome::kMethodRefused,
                              "the server offers only " + methods +
                                  " logins, and this profile uses none of them; no secret was "
                                  "sent"};
        }
        if (offersTried && !refusedKey.empty()) {
            const std::string key = personText(refusedKey);
            return SshFailure{
                SshOutcome::kKeyRefused,
                "the server did not accept the key " + key + ": its type (" +
                    key.substr(0, key.find(' ')) +
                    ") is not among the server's accepted key types (PubkeyAcceptedAlgorithms), "
                    "or it is not in the account's authorized keys; no passphrase was sent"};
        }
        return std::nullopt;
    }

    void add(SshOutcome outcome, std::string reason, std::size_t line, bool endOnly,
             std::size_t previousWritten) {
        // A line that only says the connection ended, right after one that
        // says why ("Read from remote host ...: Connection timed out", then
        // "client_loop: send disconnect: Broken pipe"), is part of its run;
        // not of a refusal's, which must stay ssh's last line.
        const bool endOfRun = endOnly && !verdicts.empty() && !verdicts.back().endOnly &&
                              !endsRetries(verdicts.back().outcome);
        if (!verdicts.empty() && (verdicts.back().outcome == outcome || endOfRun) &&
            verdicts.back().line == previousWritten) {
            verdicts.back().line = line;
            verdicts.back().endOnly = verdicts.back().endOnly && endOnly;
            return;
        }
        verdicts.push_back({outcome, std::move(reason), line, endOnly});
    }

    void readRelay(std::string_view line) {
        for (const std::string_view message : relayMessages(line)) {
            if (message.starts_with(kRelayFatal)) relayGaveUp = true;
            const Pattern* pattern = patternOf(Writer::kRelay, message);
            if (pattern && (!relay || pattern < relay)) {
                relay = pattern;
                relayMessage = message;
            }
        }
    }

    // A refusal ends retries for good, so it must be ssh's fatal message:
    // the log's last line (the relay may still write after it), not its
    // first (which may be cut), and after no message that carries the
    // server's text, which may hold copies of ssh's lines.
    bool trusted(const Verdict& verdict) const {
        if (!endsRetries(verdict.outcome)) return true;
        return verdict.line == lastWritten && verdict.line != 0 &&
               (!firstServerText || *firstServerText > verdict.line);
    }
};

// Where the message that starts at line `from` and carries the server's
// text ends (one past its last line). With kToDisconnected the last
// "Disconnected from" line within one message's length is ssh's (those
// before it are the server's); without one the message runs to the end of
// the log. None when the lines that follow are longer than ssh could have
// logged: then only the first line is the message.
std::optional<std::size_t> messageEnd(const std::vector<std::string_view>& lines, std::size_t from,
                                      ServerText extent) {
    std::optional<std::size_t> end;
    std::size_t length = lines[from].size();
    std::size_t line = from + 1;
    for (; line < lines.size() && length <= kLongestMessage; ++line) {
        if (isRelayLine(lines[line])) continue;
        if (extent == ServerText::kToDisconnected && lines[line].starts_with(kDisconnected)) {
            end = line;
        }
        length += lines[line].size() + 1;
    }
    if (!end && line == lines.size() && length <= kLongestMessage) end = lines.size();
    return end;
}

Reading readLog(std::string_view log) {
    Reading reading;
    const std::vector<std::string_view> lines = linesOf(log);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (isBlank(line)) continue;
        if (isRelayLine(line)) {
            reading.readRelay(line);
            continue;
        }
        const std::size_t previousWritten = reading.lastWritten;
        reading.lastWritten = i;
        reading.readLogin(line);
        const Pattern* pattern = patternOf(Writer::kSsh, line);
        if (!pattern) {
            if (!isProgress(line)) reading.lastUnexplained = line;
            continue;
        }
        std::string message(line);
        std::string serverText(afterPort(line));
        if (pattern->serverText != ServerText::kNone) {
            if (!reading.firstServerText) reading.firstServerText = i;
            const auto end = messageEnd(lines, i, pattern->serverText);
            for (std::size_t next = i + 1; end && next < *end; ++next) {
                if (isRelayLine(lines[next])) continue;
                message.append("\n").append(lines[next]);
                serverText.append("\n").append(lines[next]);
                if (!isBlank(lines[next])) reading.lastWritten = next;
            }
            if (end) i = *end - 1;
        }
        std::string reason;
        if (pattern->reason.empty()) {
            reason = messageText(message);
        } else if (pattern->serverText == ServerText::kNone || personText(serverText).empty()) {
            reason = pattern->reason;
        } else {
            reason = std::string(pattern->reason) + ": " + personText(serverText);
        }
        reading.add(pattern->outcome, std::move(reason), reading.lastWritten, pattern->endOnly,
                    previousWritten);
    }
    return reading;
}

}  // namespace

SshFailure classifySshLog(std::string_view log) {
    const Reading reading = readLog(log);
    const Verdict* last = nullptr;
    for (auto verdict = reading.verdicts.rbegin(); verdict != reading.verdicts.rend(); ++verdict) {
        if (reading.trusted(*verdict)) {
            last = &*verdict;
            break;
        }
    }
    // A relay that gave up explains the "connection closed" ssh reports next.
    if (reading.relayGaveUp && reading.relay && (!last || last->endOnly)) {
        if (!reading.relay->reason.empty()) {
            return {SshOutcome::kProxyFailed, std::string(reading.relay->reason)};
        }
        std::string_view message = reading.relayMessage;
        message.remove_prefix(kRelayFatal.size());
        const std::string text = personText(message);
        return {SshOutcome::kProxyFailed,
                text.empty() ? "the proxy relay failed" : "the proxy relay failed: " + text};
    }
    // A server that closes the connection after refusing what ssh sent
    // ("Too many authentication failures") refused the login: trying again
    // would only send the same secret again.
    if (last && last->outcome == SshOutcome::kClosedByServer && reading.credentialRefused) {
        return {SshOutcome::kAuthenticationRefused,
                "the server refused the password or key, then closed the connection; store the "
                "right one with 'moletrail password set'"};
    }
    if (last && last->outcome == SshOutcome::kAuthenticationRefused) {
        if (auto unmendable = reading.loginNoSecretMends()) return *unmendable;
    }
    if (last) return {last->outcome, last->reason};
    const std::string text = messageText(reading.lastUnexplained);
    return {SshOutcome::kOther, text.empty() ? "ssh ended without saying why" : text};
}

}  // namespace moletrail

namespace moletrail {

std::optional<SshFailure> unmendableLogin(std::string_view log) {
    return readLog(log).loginNoSecretMends();
}

std::optional<ChannelRefusal> channelOpenFailure(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    constexpr std::string_view kOpenFailed = ": open failed: ";
    if (!line.starts_with("channel ")) return std::nullopt;
    const std::size_t at = line.find(kOpenFailed);
    if (at == std::string_view::npos ||
        line.substr(8, at - 8).find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view reason = line.substr(at + kOpenFailed.size());
    return ChannelRefusal{reason.starts_with("administratively prohibited"), personText(reason)};
}

std::optional<int> refusedRemotePort(std::string_view log) {
    constexpr std::string_view kForm = "Error: remote port forwarding failed for listen port ";
    std::optional<int> port;
    for (const std::string_view line : linesOf(log)) {
        if (!line.starts_with(kForm)) continue;
        int value = 0;
        const auto digits = line.substr(kForm.size());
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error == std::errc() && end == digits.data() + digits.size()) port = value;
    }
    return port;
}

}  // namespace moletrail
