/*
 * Follows one login attempt through askpass-helper's reports. begin() resets the per-attempt
 * state, and reported() records what was stored, refused, asked and answered, and may set a
 * verdict. ended() or connected() closes the attempt: ended() gives the verdict, or a no-answer
 * verdict while a dialog waited, and connected() hands over the typed answers to keep.
 * codeAskedBy_ and passwordAfterKeyBy_ are not reset by begin(), so they outlast the attempt that
 * set them. Refused digests and the asking state go out through hooks_.
 */
#include "app/login_tracker.h"

#include <utility>

#include "profiles/ssh_outcome.h"

namespace moletrail::app {

std::string secretNeededMessage(SecretKind kind, bool refused, const std::string& destination,
                                const std::string& option) {
    const std::string what = secretKindName(kind);
    // With refused false and option "--jump", the text says no such secret is stored for the
    // destination and ends "'moletrail password set --jump'"; an empty option adds nothing after
    // "set".
    return (refused ? "the stored " + what + " was refused" : "no " + what + " is stored") +
           " for " + destination + " and no dialog can ask for it; store it with 'moletrail " +
           "password set" + (option.empty() ? "" : " " + option) + "'";
}

std::string codeNeededMessage(const std::string& destination) {
    return "the server " + destination +
           " asks for a one-time code after the password, and no dialog can ask for it; the "
           "tunnel starts again once a display answers, or with 'moletrail up' on one";
}

void LoginTracker::begin(Attempt attempt) {
    // Only per-attempt fields are reset; codeAskedBy_ and passwordAfterKeyBy_ stay.
    attempt_ = std::move(attempt);
    verdict_.reset();
    asking_.reset();
    storedDigest_.clear();
    storedRefused_ = false;
    answerSent_ = false;
    typed_.clear();
}

void LoginTracker::reported(const LoginReport& report) {
    using Event = LoginReport::Event;
    switch (report.event) {
        case Event::kStored:
            // The digest of the stored secret handed to ssh is kept so that a later ask of the
            // same kind can be tied to it.
            storedDigest_ = report.digest;
            storedKind_ = report.secret;
            return;
        case Event::kRefused:
            // Clearing the digest keeps unanswerable() from passing the same refusal to
            // hooks_.refused a second time.
            storedDigest_.clear();
            storedRefused_ = true;
            hooks_.refused(report.digest);
            return;
        case Event::kAsking:
            if (report.secret == SecretKind::kCode) codeAskedBy_ = attempt_.profileId;
            // A password asked by the main server, not the jump host, in a key profile is the
            // password after the key.
            if (report.secret == SecretKind::kPassword && !report.jump && attempt_.keyProfile) {
                passwordAfterKeyBy_ = attempt_.profileId;
            }
            asking_ = report.secret;
            hooks_.asking(secretKindName(report.secret));
            return;
        case Event::kAnswered:
            // A code is never kept, and leaves the password typed before it
            // to be kept.
            if (const auto kind = std::exchange(asking_, std::nullopt);
                kind && *kind != SecretKind::kCode && report.keep != LoginReport::Keep::kNo) {
                // An Answered report with no pending ask keeps nothing, because the kind comes
                // from asking_.
                typed_.push_back(Typed{report.typed, report.keep, *kind, report.jump});
            }
            // answerSent_ only shapes the cancellation message below.
            answerSent_ = true;
            hooks_.asking("");
            return;
        case Event::kCancelled: {
            asking_.reset();
            // Only the cancelled answer goes unsent: what ssh was handed
            // before it reached the server, where a wrong one is a failed
            // login.
            std::string before = "; nothing was sent to the server";
            // The refused stored secret is named first; otherwise any sent answer or any stored
            // secret handed over counts as something sent; only with neither does the message say
            // nothing was sent.
            if (storedRefused_) {
                before = std::string(" after the server refused the stored ") +
                         secretKindName(storedKind_);
            } else if (answerSent_ || !storedDigest_.empty()) {
                before = " after an earlier answer of this attempt was sent to the server";
            }
            verdict_ = LoginVerdict{Reason::kCancelled, "the dialog was cancelled" + before +
                                                            " ('moletrail up' asks again)"};
            return;
        }
        case Event::kUnanswerable:
            asking_.reset();
            verdict_ = unanswerable(report);
            return;
        case Event::kUnreadable:
            verdict_ = LoginVerdict{Reason::kHandover,
                                    "askpass-helper could not open the profile handed to it"};
            return;
    }
}

// A secret is needed that nobody can give.
std::optional<LoginVerdict> LoginTracker::unanswerable(const LoginReport& report) {
    // The stored secret answered what it was asked; the code that follows is
    // what nobody can give.
    if (report.secret == SecretKind::kCode) {
        // Recorded here as well, since this path clears asking without an Asking report of the
        // code.
        codeAskedBy_ = attempt_.profileId;
        return LoginVerdict{Reason::kNeedsCode, codeNeededMessage(attempt_.destination)};
    }
    // A key profile's server that wants the account's password after the
    // key: it asks again.
    if (report.secret == SecretKind::kPassword && !report.jump && attempt_.keyProfile) {
        // ssh goes on to the password when the server did not take the key:
        // that is what nobody can mend.
        if (const auto refusal = unmendableLogin(hooks_.sshLog());
            refusal && refusal->outcome == SshOutcome::kKeyRefused) {
            // When ssh's log shows the key was refused, that refusal is the verdict, not a request
            // for the password.
            return LoginVerdict{reasonOf(refusal->outcome), refusal->reason};
        }
        // Recorded so that the attempt can be known as one whose server wanted the password after
        // the key.
        passwordAfterKeyBy_ = attempt_.profileId;
        return LoginVerdict{Reason::kNeedsPassword,
                            "the server " + attempt_.destination +
                                " wants the account's password after the key, none is stored "
                                "and no dialog can ask for it; store it with 'moletrail "
                                "password set --server'"};
    }
    // ssh asks again after the stored secret: the server refused it.
    if (!storedDigest_.empty() && storedKind_ == report.secret) {
        // The stored digest is passed once and cleared, and storedRefused_ turns the verdict into
        // kAuthentication.
        hooks_.refused(std::exchange(storedDigest_, ""));
        storedRefused_ = true;
    }
    // With no refusal, a passphrase gives kNeedsPassphrase and any other kind gives
    // kNeedsPassword; a jump report names the jump destination when one is known.
    return LoginVerdict{
        storedRefused_                             ? Reason::kAuthentication
        : report.secret == SecretKind::kPassphrase ? Reason::kNeedsPassphrase
                                                   : Reason::kNeedsPassword,
        secretNeededMessage(report.secret, storedRefused_,
                            report.jump && attempt_.jumpDestination ? *attempt_.jumpDestination
                                                                    : attempt_.destination,
                            report.jump ? "--jump" : "")};
}

std::optional<LoginVerdict> LoginTracker::ended() {
    // Typed answers of an attempt that did not connect are never handed on.
    typed_.clear();
    const auto asking = std::exchange(asking_, std::nullopt);
    // A verdict already set wins over a dialog that is still open.
    if (auto verdict = std::exchange(verdict_, std::nullopt)) return verdict;
    if (asking) {
        return LoginVerdict{Reason::kNoAnswer,
                            std::string("the server ended the login while the dialog waited for "
                                        "the ") +
                                secretKindName(*asking) + "; 'moletrail up' asks again"};
    }
    return std::nullopt;
}

void LoginTracker::loginRefused() {
    // The digest is reported but kept, unlike the refusal paths in reported() and unanswerable().
    if (!storedDigest_.empty()) hooks_.refused(storedDigest_);
}

std::vector<LoginTracker::Typed> LoginTracker::connected() {
    // A connection makes any verdict or pending ask moot; typed_ is left empty after it is handed
    // over.
    verdict_.reset();
    asking_.reset();
    return std::exchange(typed_, {});
}

}  // namespace moletrail::app
