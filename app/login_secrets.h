// The keychain and the display around a tunnel's login, asked beside the
// loop (a silent display, a keychain that waits for its unlock): before ssh
// starts, whether the login can be answered; once the server accepted a
// typed answer, storing it. The keychain is one object for every tunnel: one
// call at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/login_tracker.h"
#include "profiles/qm_proxy.h"

namespace moletrail::app {

// What an attempt learnt before ssh starts: whether a dialog can ask, and
// why the login cannot be answered when it cannot.
struct LoginNeeds {
    bool canAsk = false;
    std::string refused;  // the profile's refused digests
    std::optional<LoginVerdict> missing;
};

// A copy of what the attempt asks with, so that the worker's thread touches
// nothing of the loop's.
struct NeedsQuestion {
    bool terminal = false;  // a terminal can ask too
    std::string refused;
    // The profile, its jump host, and the profile of its server's password
    // when the server wanted it after the key in an earlier attempt.
    std::unique_ptr<QMProxy> profile, jump, server;
    bool codeAsked = false;  // its server asked for a one-time code before

    LoginNeeds answer() const;
};

// Stores `text`, the answer the server accepted, as the secret of `profile`
// (of `kind`), and logs where it went.
void storeAcceptedSecret(const QMProxy& profile, SecretKind kind, std::string_view text);

}  // namespace moletrail::app
