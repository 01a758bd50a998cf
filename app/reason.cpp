/*
 * Holds one constant row per Reason, in the order of the enum, and looks rows up by reason, by
 * status code and by ssh's outcome. A row gives the code written in the status, whether and how
 * soon the agent tries again, and whether ssh ran. It also says what mends the failure without a
 * Connect, and the hint to show. Compile-time checks keep the rows aligned with the enum, so rowOf
 * can index the array directly.
 */
#include "app/reason.h"

#include <array>
#include <cstddef>

namespace moletrail::app {

namespace {

using std::chrono::milliseconds;

// A port another program holds is seldom freed at once; a dead session's
// remote port is freed once the server's keep-alives give up on it, so
// that one is tried again soon, every time.
constexpr milliseconds kPortFloor{5000};

// These are the hints in kNameNotResolved's row: the terminal one names commands, the desktop one
// does not. NoticeCoalescer shows the desktop text when this reason comes twice in a row.
constexpr const char* kCheckName =
    "check the server's name (a typo?) and mend it with 'moletrail profile edit' or in the "
    "profile window ('moletrail profiles')";
constexpr const char* kCheckNameDesktop =
    "check the server's name (a typo?) and mend it in the profile window";
// These are the hints for kPortInUse, whose row has a floor of kPortFloor and no ceiling.
// kRemotePortHeld has 5000 ms as both floor and ceiling, so its wait is exactly 5 s each time.
constexpr const char* kOtherPort =
    "another program holds the port; choose another with 'moletrail settings --local-port'";
constexpr const char* kOtherPortDesktop =
    "another program holds the port; choose another local port in the profile window";

// In the order of the enum.
//   reason, code, retried, floor, ceiling, sshRan, mendedBySecret, mendedByDialog, forCli,
//   forDesktop
constexpr std::array kRows = {
    ReasonRow{Reason::kNone, "", false, {}, {}, false, false, false, "", ""},
    ReasonRow{Reason::kNoProfile, "no-profile", false, {}, {}, false, false, false, "", ""},
    ReasonRow{Reason::kPreferencesUnreadable,
              "preferences-unreadable",
              true,
              {},
              {},
              false,
              false,
              false,
              "",
              ""},
    ReasonRow{
        Reason::kProfileInvalid, "profile-invalid", false, {}, {}, false, false, false, "", ""},
    ReasonRow{
        Reason::kRuntimeDirectory, "runtime-directory", false, {}, {}, false, false, false, "", ""},
    ReasonRow{Reason::kSshMissing, "ssh-missing", false, {}, {}, false, false, false, "", ""},
    ReasonRow{Reason::kNeedsPassword, "needs-password", false, {}, {}, false, true, true, "", ""},
    ReasonRow{
        Reason::kNeedsPassphrase, "needs-passphrase", false, {}, {}, false, true, true, "", ""},
    ReasonRow{Reason::kNeedsCode, "needs-code", false, {}, {}, true, false, true, "", ""},
    ReasonRow{Reason::kCancelled, "cancelled", false, {}, {}, true, true, false, "", ""},
    ReasonRow{Reason::kNoAnswer, "no-answer", false, {}, {}, true, true, false, "", ""},
    ReasonRow{Reason::kHandover, "handover", true, {}, {}, true, false, false, "", ""},
    ReasonRow{Reason::kAuthentication, "authentication", false, {}, {}, true, true, false, "", ""},
    ReasonRow{
        Reason::kHostKeyChanged, "host-key-changed", false, {}, {}, true, false, false, "", ""},
    ReasonRow{
        Reason::kConnectionRefused, "connection-refused", true, {}, {}, true, false, false, "", ""},
    ReasonRow{Reason::kTimedOut, "timed-out", true, {}, {}, true, false, false, "", ""},
    ReasonRow{Reason::kNameNotResolved,
              "name-not-resolved",
              true,
              {},
              {},
              true,
              false,
              false,
              kCheckName,
              kCheckNameDesktop},
    ReasonRow{Reason::kNetworkUnreachable,
              "network-unreachable",
              true,
              {},
              {},
              true,
              false,
              false,
              "",
              ""},
    ReasonRow{Reason::kProxy, "proxy", true, {}, {}, true, false, false, "", ""},
    ReasonRow{Reason::kPortInUse,
              "port-in-use",
              true,
              kPortFloor,
              {},
              false,
              false,
              false,
              kOtherPort,
              kOtherPortDesktop},
    ReasonRow{Reason::kForwardingRefused,
              "forwarding-refused",
              false,
              {},
              {},
              true,
              false,
              false,
              "",
              ""},
    ReasonRow{Reason::kRemotePortHeld, "remote-port-held", true, kPortFloor, kPortFloor, true,
              false, false, "", ""},
    ReasonRow{Reason::kMethodRefused, "method-refused", false, {}, {}, true, false, false, "", ""},
    ReasonRow{Reason::kKeyRefused, "key-refused", false, {}, {}, true, false, false, "", ""},
    ReasonRow{
        Reason::kClosedByServer, "closed-by-server", true, {}, {}, true, false, false, "", ""},
    ReasonRow{Reason::kSshKilled, "ssh-killed", true, {}, {}, true, false, false, "", ""},
    ReasonRow{Reason::kSshEnded, "ssh-ended", true, {}, {}, true, false, false, "", ""},
    ReasonRow{Reason::kTunnelCheck, "tunnel-check", true, {}, {}, true, false, false, "", ""},
};

// Checks at compile time that row i holds the reason whose enum value is i; for example, kRows[19]
// must be kPortInUse.
constexpr bool rowsInOrder() {
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (static_cast<std::size_t>(kRows[i].reason) != i) return false;
    }
    return true;
}
static_assert(rowsInOrder(), "one row per reason, in the order of the enum");
// The order check alone would pass with rows missing at the end, so this check ties the count, 28,
// to the last enumerator. A reason added after kTunnelCheck needs this line changed too.
static_assert(kRows.size() == static_cast<std::size_t>(Reason::kTunnelCheck) + 1);

}  // namespace

// Indexes the array with no search, which is correct only because of the two asserts above.
const ReasonRow& rowOf(Reason reason) {
    return kRows[static_cast<std::size_t>(reason)];
}

// A linear scan over the rows, the inverse of reasonCode. A code that no row has gives nullopt.
std::optional<Reason> reasonOfCode(std::string_view code) {
    for (const ReasonRow& row : kRows) {
        if (row.code == code) return row.reason;
    }
    return std::nullopt;
}

// ssh's outcomes map one to one onto the reasons from kAuthentication on. kOther becomes
// kSshEnded, and kKilled becomes kSshKilled.
Reason reasonOf(SshOutcome outcome) {
    switch (outcome) {
        case SshOutcome::kAuthenticationRefused:
            return Reason::kAuthentication;
        case SshOutcome::kHostKeyChanged:
            return Reason::kHostKeyChanged;
        case SshOutcome::kConnectionRefused:
            return Reason::kConnectionRefused;
        case SshOutcome::kTimedOut:
            return Reason::kTimedOut;
        case SshOutcome::kNameNotResolved:
            return Reason::kNameNotResolved;
        case SshOutcome::kNetworkUnreachable:
            return Reason::kNetworkUnreachable;
        case SshOutcome::kProxyFailed:
            return Reason::kProxy;
        case SshOutcome::kLocalPortUnavailable:
            return Reason::kPortInUse;
        case SshOutcome::kForwardingRefused:
            return Reason::kForwardingRefused;
        case SshOutcome::kRemotePortHeld:
            return Reason::kRemotePortHeld;
        case SshOutcome::kMethodRefused:
            return Reason::kMethodRefused;
        case SshOutcome::kKeyRefused:
            return Reason::kKeyRefused;
        case SshOutcome::kClosedByServer:
            return Reason::kClosedByServer;
        case SshOutcome::kKilled:
            return Reason::kSshKilled;
        case SshOutcome::kOther:
            return Reason::kSshEnded;
    }
    // A value outside the named outcomes, possible only through a cast, is also treated as
    // kSshEnded.
    return Reason::kSshEnded;
}

}  // namespace moletrail::app
