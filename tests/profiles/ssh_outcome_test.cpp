/*
 * Checks that classifySshLog turns the tail of an ssh log into an SshOutcome and a short reason,
 * and tests helpers that each read one fact from such text: a channel open failure, the last
 * refused remote forward port, the server's host key fingerprint, whether the key was newly added,
 * and whether two QMProxy profiles name the same known host. Each TEST stands alone and needs no
 * call order. Table rows pair an input with the expected result, and one loop runs them all. The
 * log test also holds every reason to rules on length, prefix, UTF-8 validity and control bytes,
 * whatever text a server or relay wrote into the log.
 */
#include "profiles/ssh_outcome.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/model/utf8.h"
#include "profiles/host_keys.h"

namespace moletrail {
namespace {

// Logs of OpenSSH 9.2 (Debian 12) run as the tunnel runs it (LogLevel DEBUG,
// -E FILE, standard error appended), each cut to the tail that decides. Most
// were captured against a throwaway sshd, closed ports, unknown names,
// connect-proxy and hostile peers on 127.0.0.1; the rest are built from the
// same lines. ssh ends its own lines with "\r\n"; the banner, the relay and a
// server's text end theirs as they sent them. Hostile rows hold exact copies
// of ssh's refusals in text that a server or a relay chose: none may end
// retries.
TEST(SshOutcomeTest, CapturedLogs) {
    // One row of the log table: name only labels failure output, log is the whole text handed to
    // the classifier, outcome is the enum value expected, and reasonHas is a piece the reason must
    // contain.
    struct Case {
        const char* name;
        // log is a std::string rather than a literal so rows can join literals with built runs
        // such as std::string(300, 'x') or std::string(1100, 'b').
        std::string log;
        SshOutcome outcome;
        // Matched with find, so the reason may add words around this piece; for instance,
        // "connection refused" expects only the quoted connect line, without ssh's "ssh: " prefix.
        const char* reasonHas;
    };
    // Rows are independent and their order does not matter. Where a row writes "\\033", the log
    // holds a literal backslash and digits, not an escape byte. The two "1100 'b'" rows differ
    // only in what follows the long run: a timeout line still wins, but a login refusal does not.
    // The row with "caf\xe9" expects "caf?", so a byte that is not valid UTF-8 shows as '?'. In
    // the long row, the two bytes before "31m" do not appear in the expected reason, while the
    // two-byte "\xc3\xa9" is kept.
    const Case cases[] = {
        {"wrong password",
         "debug1: Authentications that can continue: publickey,password\r\n"
         "Permission denied, please try again.\r\n"
         "debug1: read_passphrase: requested to askpass\r\n"
         "debug1: Authentications that can continue: publickey,password\r\n"
         "debug1: No more authentication methods to try.\r\n"
         "clscap@127.0.0.1: Permission denied (publickey,password).\r\n",
         SshOutcome::kAuthenticationRefused, "moletrail password set"},
        {"wrong password, until the server's limit of tries",
         "debug1: Authentications that can continue: publickey,password,keyboard-interactive\r\n"
         "debug1: Next authentication method: password\r\n"
         "debug1: read_passphrase: requested to askpass\r\n"
         "debug1: Authentications that can continue: publickey,password,keyboard-interactive\r\n"
         "Permission denied, please try again.\r\n"
         "debug1: read_passphrase: requested to askpass\r\n"
         "Received disconnect from 127.0.0.1 port 24022:2: Too many authentication failures\r\n"
         "Disconnected from 127.0.0.1 port 24022\r\n",
         SshOutcome::kAuthenticationRefused, "moletrail password set"},
        {"the same disconnect before ssh sent anything is the server's word only",
         "debug1: Authentications that can continue: publickey,password,keyboard-interactive\r\n"
         "Received disconnect from 127.0.0.1 port 24022:2: Too many authentication failures\r\n"
         "Disconnected from 127.0.0.1 port 24022\r\n",
         SshOutcome::kClosedByServer,
         "the server closed the connection: Too many authentication failures"},
        {"a refusal forged inside the disconnect message",
         "debug1: Next authentication method: password\r\n"
         "Received disconnect from 127.0.0.1 port 24022:2: bye\n"
         "debug1: Authentications that can continue: password\r\n"
         "Disconnected from 127.0.0.1 port 24022\r\n",
         SshOutcome::kClosedByServer, "the server closed the connection"},
        {"a refused password, then the right one, then a drop much later",
         "debug1: Next authentication method: password\r\n"
         "debug1: Authentications that can continue: publickey,password\r\n"
         "Authenticated to 127.0.0.1 ([127.0.0.1]:24022) using \"password\".\r\n"
         "Received disconnect from 127.0.0.1 port 24022:11: shutting down\r\n"
         "Disconnected from 127.0.0.1 port 24022\r\n",
         SshOutcome::kClosedByServer, "shutting down"},
        {"host key changed",
         "debug1: SSH2_MSG_KEX_ECDH_REPLY received\r\n"
         "debug1: Server host key: ssh-ed25519 "
         "SHA256:6wEKSV/wIuStDnGcY8s5xT0ee+QXCLYth+Oy7F21Nl0\r\n"
         "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n"
         "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\n"
         "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n"
         "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\r\n"
         "The fingerprint for the ED25519 key sent by the remote host is\n"
         "SHA256:6wEKSV/wIuStDnGcY8s5xT0ee+QXCLYth+Oy7F21Nl0.\r\n"
         "Offending ED25519 key in /tmp/clscap/known_hosts:2\r\n"
         "  remove with:\r\n"
         "  ssh-keygen -f \"/tmp/clscap/known_hosts\" -R \"[127.0.0.1]:24023\"\r\n"
         "Host key for [127.0.0.1]:24023 has changed and you have requested strict checking.\r\n"
         "Host key verification failed.\r\n",
         SshOutcome::kHostKeyChanged, "has changed since the first connection"},
        {"host key not verified, the relay still writing after ssh's last line",
         "DEBUG: recv 540 bytes\n"
         "debug1: SSH2_MSG_KEX_ECDH_REPLY received\r\n"
         "Host key verification failed.\r\n"
         "DEBUG: relaying done.\n",
         SshOutcome::kHostKeyChanged, "could not be verified"},
        {"connection refused",
         "debug1: connect to address 127.0.0.1 port 1: Connection refused\r\n"
         "ssh: connect to host 127.0.0.1 port 1: Connection refused\r\n",
         SshOutcome::kConnectionRefused, "connect to host 127.0.0.1 port 1: Connection refused"},
        {"firewall's permission denied is no login refusal",
         "debug1: connect to address 10.1.2.3 port 22: Permission denied\r\n"
         "ssh: connect to host 10.1.2.3 port 22: Permission denied\r\n",
         SshOutcome::kOther, "connect to host 10.1.2.3 port 22: Permission denied"},
        {"name not resolved",
         "ssh: Could not resolve hostname nonexistent.invalid: Name or service not known\r\n",
         SshOutcome::kNameNotResolved, "Could not resolve hostname nonexistent.invalid"},
        {"offline resolver",
         "ssh: Could not resolve hostname example.org: Temporary failure in name resolution\r\n",
         SshOutcome::kNameNotResolved, "Temporary failure"},
        {"no route",
         "debug1: connect to address 2001:db8::1 port 22: No route to host\r\n"
         "ssh: connect to host 2001:db8::1 port 22: No route to host\r\n",
         SshOutcome::kNetworkUnreachable, "No route to host"},
        {"network unreachable", "ssh: connect to host 10.1.2.3 port 22: Network is unreachable\r\n",
         SshOutcome::kNetworkUnreachable, "Network is unreachable"},
        {"connect timed out", "ssh: connect to host 10.1.2.3 port 22: Connection timed out\r\n",
         SshOutcome::kTimedOut, "Connection timed out"},
        {"no version string in time",
         "debug1: Local version string SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u10\r\n"
         "Connection timed out during banner exchange\r\n"
         "Connection to 10.255.255.1 port 22 timed out\r\n",
         SshOutcome::kTimedOut, "Connection timed out during banner exchange"},
        {"login went silent",
         "debug1: Next authentication method: password\r\n"
         "debug1: read_passphrase: requested to askpass\r\n"
         "Connection to 127.0.0.1 port 24024 timed out\r\n",
         SshOutcome::kTimedOut, "stopped answering before the tunnel was up"},
        {"keep-alives unanswered",
         "debug1: client_input_global_request: rtype hostkeys-00@openssh.com want_reply 0\r\n"
         "Timeout, server 127.0.0.1 not responding.\r\n",
         SshOutcome::kTimedOut, "keep-alive checks went unanswered"},
        {"a dead link, ended by the kernel",
         "debug1: client_input_global_request: rtype hostkeys-00@openssh.com want_reply 0\r\n"
         "Read from remote host 127.0.0.1: Connection timed out\r\n"
         "client_loop: send disconnect: Broken pipe\r\n",
         SshOutcome::kTimedOut, "nothing came back"},
        {"SOCKS port taken",
         "debug1: Local forwarding listening on 127.0.0.1 port 27071.\r\n"
         "bind [127.0.0.1]:27071: Address already in use\r\n"
         "channel_setup_fwd_listener_tcpip: cannot listen to port: 27071\r\n"
         "Could not request local forwarding.\r\n",
         SshOutcome::kLocalPortUnavailable, "a local port (the SOCKS port or a forward's)"},
        {"remote forward refused",
         "debug1: Remote connections from LOCALHOST:9000 forwarded to local address "
         "localhost:3000\r\n"
         "debug1: remote forward failure for: listen 9000, connect localhost:3000\r\n"
         "Error: remote port forwarding failed for listen port 9000\r\n",
         SshOutcome::kForwardingRefused, "refused a remote forward"},
        // Refusals no stored secret mends: none of them is the person's
        // wrong secret.
        {"a password profile against a server that takes keys only",
         "debug1: Authentications that can continue: publickey\r\n"
         "debug1: No more authentication methods to try.\r\n"
         "mtexp@127.0.0.1: Permission denied (publickey).\r\n",
         SshOutcome::kMethodRefused, "offers only publickey logins"},
        {"the key accepted, then a password wanted as well",
         "debug1: Authentications that can continue: publickey\r\n"
         "debug1: Next authentication method: publickey\r\n"
         "debug1: Offering public key: /home/a b/k ED25519 SHA256:fYGKX3STn explicit\r\n"
         "debug1: Server accepts key: /home/a b/k ED25519 SHA256:fYGKX3STn explicit\r\n"
         "debug1: read_passphrase: requested to askpass\r\n"
         "Authenticated using \"publickey\" with partial success.\r\n"
         "debug1: Authentications that can continue: password\r\n"
         "debug1: No more authentication methods to try.\r\n"
         "mtexp@127.0.0.1: Permission denied (password).\r\n",
         SshOutcome::kMethodRefused, "accepted the publickey login and wants password as well"},
        {"a key the server does not take (its type, or not authorized)",
         "debug1: Authentications that can continue: publickey,password,keyboard-interactive\r\n"
         "debug1: Next authentication method: publickey\r\n"
         "debug1: Offering public key: /home/a b/k ED25519 SHA256:fYGKX3STn explicit\r\n"
         "debug1: Authentications that can continue: publickey,password,keyboard-interactive\r\n"
         "debug1: No more authentication methods to try.\r\n"
         "mtexp@127.0.0.1: Permission denied (publickey,password,keyboard-interactive).\r\n",
         SshOutcome::kKeyRefused, "key ED25519 SHA256:fYGKX3STn: its type (ED25519)"},
        {"session ended by the server",
         "channel 1: open failed: connect failed: Connection refused\r\n"
         "debug1: channel 0: free: port listener, nchannels 1\r\n"
         "Connection to 127.0.0.1 closed by remote host.\r\n"
         "Transferred: sent 3084, received 2812 bytes, in 0.9 seconds\r\n"
         "Bytes per second: sent 3439.9, received 3136.5\r\n"
         "debug1: Exit status -1\r\n",
         SshOutcome::kClosedByServer, "the server closed the connection"},
        {"killed",
         "debug1: channel 0: free: port listener, nchannels 1\r\n"
         "Killed by signal 2.\r\n",
         SshOutcome::kKilled, "stopped"},
        {"proxy wants a password",
         "DEBUG: <<< \"HTTP/1.0 407 Proxy Authentication Required\\r\\n\"\n"
         "DEBUG: <<< \"Proxy-Authenticate: Basic realm=\"x\"\\r\\n\"\n"
         "DEBUG: >>> \"CONNECT 127.0.0.1:24024 HTTP/1.0\\r\\n\"\n"
         "DEBUG: executing: /tmp/clscap/askpass-wrong \"Enter proxy authentication password for "
         "root@127.0.0.1: \"DEBUG: >>> \"Proxy-Authorization: Basic xxxxx\\r\\n\"\n"
         "DEBUG: <<< \"HTTP/1.0 407 Proxy Authentication Required\\r\\n\"\n"
         "ERROR: Authentication failed.\n"
         "FATAL: failed to begin relaying via HTTP.\n"
         "kex_exchange_identification: Connection closed by remote host\r\n"
         "Connection closed by UNKNOWN port 65535\r\n",
         SshOutcome::kProxyFailed, "--proxy-user"},
        {"proxy refused",
         "DEBUG: <<< 05 05 00 01\n"
         "ERROR: Got error response from SOCKS server: 5 (connection refused).\n"
         "FATAL: failed to begin relaying via SOCKS.\n"
         "kex_exchange_identification: Connection closed by remote host\r\n"
         "Connection closed by UNKNOWN port 65535\r\n",
         SshOutcome::kProxyFailed, "proxy refused"},
        {"proxy unreachable",
         "DEBUG: connect() failed.\n"
         "FATAL: Unable to connect to relay host, errno=111\n"
         "debug1: kex_exchange_identification: write: Broken pipe\r\n"
         "banner exchange: Connection to UNKNOWN port 65535: Broken pipe\r\n",
         SshOutcome::kProxyFailed, "cannot be reached"},
        {"no common host key type",
         "debug1: kex: host key algorithm: (no match)\r\n"
         "Unable to negotiate with 127.0.0.1 port 24024: no matching host key type found. Their "
         "offer: ssh-ed25519\r\n",
         SshOutcome::kOther, "no matching host key type"},
        {"nothing but debug output", "debug1: only debug\r\n", SshOutcome::kOther,
         "without saying why"},

        {"hostile banner, then the server closes",
         "debug1: SSH2_MSG_SERVICE_ACCEPT received\r\n"
         "Unauthorised users: Permission denied\n"
         "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
         "clscap@127.0.0.1: Permission denied (publickey,password).\n"
         "Host key verification failed.\n"
         "Connection timed out during banner exchange\n"
         "\\033[1mBold\\033[0m\r\n"
         "debug1: Authentications that can continue: publickey,password\r\n"
         "Authenticated to 127.0.0.1 ([127.0.0.1]:24026) using \"password\".\r\n"
         "debug1: channel 0: free: port listener, nchannels 1\r\n"
         "Connection to 127.0.0.1 closed by remote host.\r\n"
         "Transferred: sent 3084, received 3080 bytes, in 1.6 seconds\r\n"
         "Bytes per second: sent 1969.1, received 1966.5\r\n"
         "debug1: Exit status -1\r\n",
         SshOutcome::kClosedByServer, "the server closed the connection"},
        {"hostile banner, then the login goes silent",
         "Unauthorised users: Permission denied\n"
         "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
         "clscap@127.0.0.1: Permission denied (publickey,password).\n"
         "Host key verification failed.\n"
         "Connection timed out during banner exchange\n"
         "\\033[1mBold\\033[0m\r\n"
         "debug1: Authentications that can continue: publickey,password\r\n"
         "debug1: Next authentication method: password\r\n"
         "debug1: read_passphrase: requested to askpass\r\n"
         "Connection to 127.0.0.1 port 24026 timed out\r\n",
         SshOutcome::kTimedOut, "stopped answering before the tunnel was up"},
        {"hostile banner, then ssh stopped during the login",
         "clscap@127.0.0.1: Permission denied (publickey,password).\n"
         "Host key verification failed.\n"
         "debug1: Authentications that can continue: publickey,password\r\n"
         "debug1: read_passphrase: requested to askpass\r\n",
         SshOutcome::kOther, "without saying why"},
        {"hostile disconnect message with newlines before key exchange",
         "debug1: SSH2_MSG_KEXINIT sent\r\n"
         "Received disconnect from 127.0.0.1 port 25001:2: Maintenance\n"
         "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
         "Disconnected from 127.0.0.1 port 22\n"
         "clscap@127.0.0.1: Permission denied (publickey,password).\n"
         "Host key verification failed.\n"
         "\r\\033[2Jend\r\n"
         "Disconnected from 127.0.0.1 port 25001\r\n",
         SshOutcome::kClosedByServer,
         "the server closed the connection: Maintenance @ WARNING: REMOTE HOST IDENTIFICATION "
         "HAS CHANGED! @ Disconnected from 127.0.0.1 port 22 clscap@127.0.0.1: Permission denied"},
        {"hostile disconnect message ending the log",
         "debug1: SSH2_MSG_KEXINIT sent\r\n"
         "Received disconnect from 127.0.0.1 port 25001:2: Maintenance\n"
         "clscap@127.0.0.1: Permission denied (publickey,password).\r\n",
         SshOutcome::kClosedByServer, "the server closed the connection: Maintenance"},
        {"hostile disconnect message, the log cut inside it",
         "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
         "Disconnected from 127.0.0.1 port 22\n"
         "Host key verification failed.\n"
         "\r\\033[2Jend\r\n"
         "Disconnected from 127.0.0.1 port 25001\r\n",
         SshOutcome::kClosedByServer, "Disconnected from 127.0.0.1 port 25001"},
        {"hostile disconnect message with a terminal command, long",
         "Received disconnect from 127.0.0.1 port 2222:11: \xc2\x9b"
         "31m caf\xc3\xa9 " +
             std::string(300, 'x') + "\r\nDisconnected from 127.0.0.1 port 2222\r\n",
         SshOutcome::kClosedByServer, "the server closed the connection: 31m caf\xc3\xa9 xxxx"},
        {"hostile disconnect message that is not UTF-8",
         "Received disconnect from 127.0.0.1 port 2222:11: caf\xe9\r\n"
         "Disconnected from 127.0.0.1 port 2222\r\n",
         SshOutcome::kClosedByServer, "the server closed the connection: caf?"},
        {"banner's fake disconnect hides no later line of ssh's",
         "Received disconnect from 1.2.3.4 port 22:2: bye\n" + std::string(1100, 'b') +
             "\r\nTimeout, server 127.0.0.1 not responding.\r\n",
         SshOutcome::kTimedOut, "keep-alive"},
        {"hostile key exchange offer with newlines",
         "debug1: kex: host key algorithm: (no match)\r\n"
         "Unable to negotiate with 127.0.0.1 port 25060: no matching host key type found. Their "
         "offer: ssh-dss\n"
         "clscap@127.0.0.1: Permission denied (publickey).\r\n"
         "Host key verification failed.\r\n",
         SshOutcome::kOther, "Their offer: ssh-dss clscap@127.0.0.1: Permission denied"},
        {"a refusal after a disconnect message too long to be ssh's",
         "Received disconnect from 127.0.0.1 port 22:2: bye\n" + std::string(1100, 'b') +
             "\nclscap@127.0.0.1: Permission denied (publickey).\r\n",
         SshOutcome::kClosedByServer, "the server closed the connection: bye"},
        {"hostile lines before the version string",
         "debug1: kex_exchange_identification: banner line 0: clscap@127.0.0.1: Permission "
         "denied (publickey,password).\r\n"
         "debug1: kex_exchange_identification: banner line 1: Host key verification failed.\r\n"
         "kex_exchange_identification: banner line contains invalid characters\r\n"
         "banner exchange: Connection to 127.0.0.1 port 25017: invalid format\r\n",
         SshOutcome::kOther, "invalid format"},
        {"hostile version string, then a broken packet",
         "debug1: Remote protocol version 2.0, remote software version OpenSSH_9.2p1 Host key "
         "verification failed.\r\n"
         "debug1: SSH2_MSG_KEXINIT sent\r\n"
         "Disconnected from 127.0.0.1 port 25025\r\n",
         SshOutcome::kClosedByServer, "Disconnected from 127.0.0.1 port 25025"},
        {"hostile proxy answer in the relay's output",
         "DEBUG: <<< \"HTTP/1.0 407 Host key verification failed.\\r\\n\"\n"
         "DEBUG: <<< \"X-Note: clscap@127.0.0.1: Permission denied (publickey).\\r\\n\"\n"
         "DEBUG: Can't find Proxy-Authenticate: in response header.FATAL: failed to begin "
         "relaying via HTTP.\n"
         "kex_exchange_identification: Connection closed by remote host\r\n"
         "Connection closed by UNKNOWN port 65535\r\n",
         SshOutcome::kProxyFailed, "--proxy-user"},
        {"hostile server behind a working relay",
         "DEBUG: <<< \"HTTP/1.0 200 OK\\n\"\n"
         "DEBUG: <<< \"Host key verification failed.\\r\\n\"\n"
         "DEBUG: recv 31 bytes\n"
         "debug1: kex_exchange_identification: banner line 0: Host key verification failed.\r\n"
         "DEBUG: connection reset by peer\n"
         "kex_exchange_identification: Connection closed by remote host\r\n"
         "Connection closed by UNKNOWN port 65535\r\n",
         SshOutcome::kClosedByServer, "the server closed the connection"},
        {"a log whose cut first line reads like a refusal", "Host key verification failed.\r\n",
         SshOutcome::kOther, "without saying why"},
    };
    // Each row is classified on its own; a failing expectation reports the row name and the
    // produced reason, and the loop goes on to the next row.
    for (const auto& c : cases) {
        // The classifier gets the full log as one string and returns both the outcome and the
        // human-readable reason in an SshFailure.
        const SshFailure failure = classifySshLog(c.log);
        EXPECT_EQ(failure.outcome, c.outcome) << c.name << ": " << failure.reason;
        // Substring check: npos means reasonHas was not found anywhere in the reason.
        EXPECT_NE(failure.reason.find(c.reasonHas), std::string::npos)
            << c.name << ": " << failure.reason;
        // Even a log with nothing to go on, such as the "only debug" row, must yield text
        // ("without saying why"), never an empty reason.
        EXPECT_FALSE(failure.reason.empty()) << c.name;
        // ssh's own error lines start with "ssh: "; the reason must quote them without it, as the
        // refused, unreachable and unresolved rows show.
        EXPECT_FALSE(failure.reason.starts_with("ssh: ")) << c.name;
        // size() counts bytes, not characters, so with multibyte text the limit of 250 is reached
        // sooner; the 300-'x' and 1100-'b' rows can only pass if the reason is cut.
        EXPECT_LE(failure.reason.size(), 250u) << c.name;
        // Server text is copied into reasons, so invalid bytes must be replaced; the "not UTF-8"
        // row shows the replacement as '?'.
        EXPECT_TRUE(isValidUtf8(failure.reason)) << c.name;
        // Every byte is checked, so CR, LF, tab and escape bytes from multi-line server messages
        // must be gone; the "newlines before key exchange" row shows line breaks turned into
        // spaces.
        for (const char ch : failure.reason) {
            // The cast to unsigned char lets UTF-8 bytes of 0x80 and above pass, while bytes below
            // 0x20 and DEL (0x7F) fail.
            EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F)
                << c.name << ": " << failure.reason;
        }
    }
}

// The fingerprint kept in the profile comes from ssh's own line only, not
// from text a relay or the server wrote before it.
// The check's channel: any answer of the server proves the round trip; one
// by its rules is told apart.
TEST(SshOutcomeTest, ChannelOpenFailures) {
    // line is one log line, found says whether channelOpenFailure should return a value, and
    // prohibited whether that value marks the server's own refusal by its rules.
    struct Case {
        const char* line;
        bool found, prohibited;
    };
    // Only a line that starts with "channel", a numeric channel id and "open failed:" is found; a
    // trailing "\r" is allowed. A non-numeric id or any prefix before "channel" (as a banner would
    // carry) gives nothing. Of the reasons shown, only "administratively prohibited" sets
    // prohibited; "connect failed" and "resource shortage" are found but not prohibited.
    const Case cases[] = {
        {"channel 1: open failed: connect failed: Connection refused\r", true, false},
        {"channel 12: open failed: connect failed: Network is unreachable", true, false},
        {"channel 1: open failed: administratively prohibited: open failed", true, true},
        {"channel 3: open failed: resource shortage: ", true, false},
        {"debug1: channel 1: new dynamic-tcpip [dynamic-tcpip]", false, false},
        {"channel x: open failed: administratively prohibited", false, false},
        {"Banner: channel 1: open failed: administratively prohibited", false, false},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE adds the line to any failure message raised inside this loop iteration.
        SCOPED_TRACE(c.line);
        const auto refusal = channelOpenFailure(c.line);
        // ASSERT returns from the whole test on a mismatch, so prohibited is only read for rows
        // whose presence matched.
        ASSERT_EQ(refusal.has_value(), c.found);
        if (refusal) {
            EXPECT_EQ(refusal->prohibited, c.prohibited);
        }
    }
    // Two failure lines in one log: the port from the later line, 9001, is expected, so the last
    // match wins.
    EXPECT_EQ(refusedRemotePort("Error: remote port forwarding failed for listen port 9000\r\n"
                                "Error: remote port forwarding failed for listen port 9001\r\n"),
              9001);
    // A port that is not digits gives an empty result rather than 0 or a partial number.
    EXPECT_FALSE(refusedRemotePort("Error: remote port forwarding failed for listen port x\r\n"));
}

// hostKeyFingerprintFromLog must take the fingerprint only from a line that itself starts with
// "debug1: Server host key:", never from that text appearing elsewhere.
TEST(HostKeyFingerprintTest, OnlySshsOwnLineCounts) {
    const std::string genuine =
        "debug1: Server host key: ssh-ed25519 "
        "SHA256:6wEKSV/wIuStDnGcY8s5xT0ee+QXCLYth+Oy7F21Nl0\r\n";
    // The result is only the "SHA256:..." token: without the key type before it and without the
    // "\r\n" after it.
    EXPECT_EQ(hostKeyFingerprintFromLog(genuine),
              "SHA256:6wEKSV/wIuStDnGcY8s5xT0ee+QXCLYth+Oy7F21Nl0");
    // Two forged copies come first: one under the relay's "DEBUG:" prefix, one inside a reported
    // banner line. The genuine line is appended last, and only its value may come back.
    EXPECT_EQ(hostKeyFingerprintFromLog("DEBUG: Server host key: ssh-ed25519 SHA256:forged\n"
                                        "debug1: kex_exchange_identification: banner line 0: "
                                        "debug1: Server host key: ssh-ed25519 SHA256:forged\r\n" +
                                        genuine),
              "SHA256:6wEKSV/wIuStDnGcY8s5xT0ee+QXCLYth+Oy7F21Nl0");
    // With only a forged line, nothing is returned rather than the forged value.
    EXPECT_FALSE(hostKeyFingerprintFromLog("DEBUG: Server host key: ssh-ed25519 SHA256:forged\n"));
}

// A first contact is ssh's own "Permanently added" line in the key
// exchange; the same words from a banner, after it, are the server's.
TEST(HostKeyFingerprintTest, AFirstContactIsSshsLineDuringTheKeyExchange) {
    // The host key line opens the key exchange, and the load_hostkeys line shows the known-hosts
    // file did not exist yet.
    const std::string hostKey =
        "debug1: Server host key: ssh-ed25519 "
        "SHA256:Ccj4l6iLdPKeGLy1bWGeaI5qfLCVLIpUZiwQ2BeKnb4\r\n"
        "debug1: load_hostkeys: fopen /home/a/.local/share/moletrail/known_hosts: No such file "
        "or directory\r\n";
    // ssh's warning when it writes a new key to the known-hosts file; this is the line
    // hostKeyAddedInLog looks for.
    const std::string added =
        "Warning: Permanently added '[127.0.0.1]:36957' (ED25519) to the list of known "
        "hosts.\r\n";
    // The line ssh writes instead when the key was already recorded and matches.
    const std::string known =
        "debug1: Host '[127.0.0.1]:36957' is known and matches the ED25519 host key.\r\n";
    // The NEWKEYS pair ends the key exchange; any "Permanently added" text after it does not
    // count.
    const std::string newKeys =
        "debug1: SSH2_MSG_NEWKEYS sent\r\ndebug1: SSH2_MSG_NEWKEYS received\r\n";
    // The added line lies between the host key line and NEWKEYS, so it counts as a first contact.
    EXPECT_TRUE(hostKeyAddedInLog(hostKey + added + newKeys));
    // A known, matching key is no first contact.
    EXPECT_FALSE(hostKeyAddedInLog(hostKey + known + newKeys));
    // The same added text after NEWKEYS, behind a banner line, is the server's and must be
    // ignored.
    EXPECT_FALSE(hostKeyAddedInLog(hostKey + known + newKeys + "banner: hello\n" + added));
    // An added line before the host key line is outside the window too, so text seen before the
    // key exchange cannot mark a first contact.
    EXPECT_FALSE(hostKeyAddedInLog(added + hostKey + known + newKeys));
}

// The recorded key goes with what ssh's known-hosts file names a server by.
TEST(HostKeyFingerprintTest, AnotherServerIsAnotherHostOrPort) {
    // One comparison: the host, an optional port, the user and whether sameKnownHost should report
    // the same server.
    struct Case {
        const char* name;
        const char* host;
        // nullopt means setSsh_port is never called, so the profile's unset port is what gets
        // compared.
        std::optional<int> port;
        const char* user;
        bool same;
    };
    // Per the rows, host names compare without regard to case, the user plays no part, and an
    // unset port matches 22.
    const Case cases[] = {
        {"another host", "b.example", 22, "ann", false},
        {"another port", "a.example", 2222, "ann", false},
        {"the host in other case", "A.Example", 22, "ann", true},
        {"another user", "a.example", 22, "bob", true},
        {"no port is port 22", "a.example", std::nullopt, "ann", true},
    };
    // The fixed profile every row is compared with: a.example, port 22, user ann.
    QMProxy before;
    before.setSsh_host("a.example");
    before.setSsh_port(22);
    before.setSsh_user("ann");
    for (const auto& c : cases) {
        // Each row builds a fresh QMProxy, so no setting carries over from an earlier row.
        QMProxy after;
        after.setSsh_host(c.host);
        if (c.port) after.setSsh_port(*c.port);
        after.setSsh_user(c.user);
        EXPECT_EQ(sameKnownHost(before, after), c.same) << c.name;
    }
}

}  // namespace
}  // namespace moletrail
