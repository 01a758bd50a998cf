// Why a tunnel is not connected: one vocabulary, one row per reason, read
// by the supervisor (whether and when to try again), the status, the
// notices, the tray and the front end.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "profiles/ssh_outcome.h"

namespace moletrail::app {

enum class Reason {
    kNone,
    // Before ssh runs.
    kNoProfile,
    kPreferencesUnreadable,
    kProfileInvalid,
    kRuntimeDirectory,
    kSshMissing,
    kNeedsPassword,
    kNeedsPassphrase,
    kNeedsCode,
    // The login, as askpass-helper reported it.
    kCancelled,
    kNoAnswer,
    kHandover,
    // ssh's own outcomes.
    kAuthentication,
    kHostKeyChanged,
    kConnectionRefused,
    kTimedOut,
    kNameNotResolved,
    kNetworkUnreachable,
    kProxy,
    kPortInUse,
    kForwardingRefused,
    kRemotePortHeld,
    kMethodRefused,
    kKeyRefused,
    kClosedByServer,
    kSshKilled,
    kSshEnded,
    // Up, but nothing passes.
    kTunnelCheck,
};

struct ReasonRow {
    Reason reason;
    const char* code;  // in the status ("authentication" ...); "" for kNone
    bool retried;      // the agent tries again by itself
    // The shortest and the longest wait before it does.
    std::chrono::milliseconds floor{0};
    std::optional<std::chrono::milliseconds> ceiling;
    bool sshRan;  // ssh was started, so its log tells more
    // What ends the failure without the person's Connect: a secret stored,
    // or a display where a dialog can ask.
    bool mendedBySecret;
    bool mendedByDialog;
    // What the person can do, where waiting does not mend it: for a
    // terminal, and for the desktop (no commands to type); "" for none.
    const char* forCli;
    const char* forDesktop;
};

const ReasonRow& rowOf(Reason reason);
inline const char* reasonCode(Reason reason) {
    return rowOf(reason).code;
}
// The reason of a status' code; none for an unknown one.
std::optional<Reason> reasonOfCode(std::string_view code);
Reason reasonOf(SshOutcome outcome);

}  // namespace moletrail::app
