// The login tracker reads askpass-helper's reports of one attempt into the
// login's own end of it, the stored secrets the server refused and the
// answers to keep; no processes, no keychain.
#include "app/login_tracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace moletrail::app {
namespace {

using Event = LoginReport::Event;
using Keep = LoginReport::Keep;

// A bare report of `event`; unless given, it is about a password and the server's login, not the
// jump host's.
LoginReport report(Event event, SecretKind secret = SecretKind::kPassword, bool jump = false) {
    LoginReport made;
    made.event = event;
    made.secret = secret;
    made.jump = jump;
    return made;
}

// Askpass-helper handed out a stored secret; the digest names it when the tracker later reports it
// refused.
LoginReport stored(SecretKind secret, std::string digest) {
    LoginReport made = report(Event::kStored, secret);
    made.digest = std::move(digest);
    return made;
}

// The server refused the stored secret with this digest.
LoginReport refused(std::string digest) {
    LoginReport made = report(Event::kRefused);
    made.digest = std::move(digest);
    return made;
}

// A typed answer. The report always says password: in the test below, the kind kept comes from the
// Asking report before it, as "phrase" comes back as a passphrase.
LoginReport answered(const char* typed, Keep keep, bool jump = false) {
    LoginReport made = report(Event::kAnswered, SecretKind::kPassword, jump);
    made.typed = SecureString(typed);
    made.keep = keep;
    return made;
}

// ssh's log when the server did not take the key and ssh goes on to the
// password.
constexpr const char* kKeyNotTaken =
    "debug1: Authentications that can continue: publickey,password\r\n"
    "debug1: Next authentication method: publickey\r\n"
    "debug1: Offering public key: /home/u/k ED25519 SHA256:fYGKX3STn explicit\r\n"
    "debug1: Authentications that can continue: publickey,password\r\n";

// The hooks record what the tracker tells: the first gets each refused digest, the second the text
// to show while a dialog asks (empty once it stops asking), and the third returns `sshLog` as
// ssh's log. The members it writes to are declared before `tracker`, so they exist before it does.
class LoginTrackerTest : public ::testing::Test {
  protected:
    std::vector<std::string> refusedDigests;
    std::vector<std::string> asked;
    std::string sshLog;
    LoginTracker tracker{LoginTracker::Hooks{
        [this](const std::string& digest) { refusedDigests.push_back(digest); },
        [this](const std::string& what) { asked.push_back(what); }, [this] { return sshLog; }}};

    // Profile "P1" with server u@server:22; the jump host j@jump:22 is named only when asked for,
    // and both destinations appear in the messages.
    static LoginTracker::Attempt attempt(bool keyProfile = false, bool jumpHost = false) {
        return LoginTracker::Attempt{
            "P1", "u@server:22", jumpHost ? std::optional<std::string>("j@jump:22") : std::nullopt,
            keyProfile};
    }
};

// Each case begins an attempt, feeds it the reports and judges the end of ssh; a case without a
// reason expects no verdict from the tracker.
TEST_F(LoginTrackerTest, TheLoginsOwnEndFromWhatWasReported) {
    struct Case {
        const char* what;
        bool keyProfile, jumpHost;
        std::vector<LoginReport> reports;
        const char* log;
        std::optional<Reason> reason;  // none: ssh's log decides
        std::string message;           // a part of it
        std::vector<std::string> refused;
    };
    // Short names for the kinds of secret used in the table.
    const SecretKind password = SecretKind::kPassword, passphrase = SecretKind::kPassphrase,
                     code = SecretKind::kCode;
    // A stored secret followed by an Unanswerable of the same kind counts as refused, and its
    // digest goes to the hook. For example, stored(password, "D") then Unanswerable gives
    // kAuthentication and {"D"}, while a stored passphrase before a password's Unanswerable gives
    // kNeedsPassword and no digest. The jump flag picks j@jump:22 and "--jump". A key profile's
    // plain Unanswerable means a password after the key, unless kKeyNotTaken's log shows the key
    // was refused.
    const Case cases[] = {
        {"nothing reported", false, false, {}, "", std::nullopt, "", {}},
        {"a stored secret handed out",
         false,
         false,
         {stored(password, "D")},
         "",
         std::nullopt,
         "",
         {}},
        {"a dialog answered",
         false,
         false,
         {report(Event::kAsking), answered("typed", Keep::kNo)},
         "",
         std::nullopt,
         "",
         {}},
        {"the first dialog cancelled",
         false,
         false,
         {report(Event::kAsking), report(Event::kCancelled)},
         "",
         Reason::kCancelled,
         "the dialog was cancelled; nothing was sent to the server ('moletrail up' asks again)",
         {}},
        {"cancelled after the stored secret was sent",
         false,
         false,
         {stored(password, "D"), report(Event::kAsking), report(Event::kCancelled)},
         "",
         Reason::kCancelled,
         "after an earlier answer of this attempt was sent to the server",
         {}},
        {"cancelled after an earlier answer",
         false,
         false,
         {report(Event::kAsking), answered("first", Keep::kNo), report(Event::kAsking),
          report(Event::kCancelled)},
         "",
         Reason::kCancelled,
         "after an earlier answer of this attempt was sent",
         {}},
        {"cancelled after the stored one was refused",
         false,
         false,
         {stored(passphrase, "D"), refused("D"), report(Event::kAsking, passphrase),
          report(Event::kCancelled)},
         "",
         Reason::kCancelled,
         "after the server refused the stored passphrase ('moletrail up'",
         {"D"}},
        {"ssh ended while the dialog waited",
         false,
         false,
         {report(Event::kAsking, passphrase)},
         "",
         Reason::kNoAnswer,
         "the server ended the login while the dialog waited for the passphrase",
         {}},
        {"no password and no dialog",
         false,
         false,
         {report(Event::kUnanswerable)},
         "",
         Reason::kNeedsPassword,
         "no password is stored for u@server:22 and no dialog can ask for it; store it with "
         "'moletrail password set'",
         {}},
        {"no passphrase and no dialog",
         false,
         false,
         {report(Event::kUnanswerable, passphrase)},
         "",
         Reason::kNeedsPassphrase,
         "no passphrase is stored for u@server:22",
         {}},
        {"the stored password asked for again",
         false,
         false,
         {stored(password, "D"), report(Event::kUnanswerable)},
         "",
         Reason::kAuthentication,
         "the stored password was refused for u@server:22",
         {"D"}},
        {"a stored secret of another kind is not the one refused",
         false,
         false,
         {stored(passphrase, "D"), report(Event::kUnanswerable)},
         "",
         Reason::kNeedsPassword,
         "no password is stored",
         {}},
        {"refused before, asked again",
         false,
         false,
         {stored(password, "D"), refused("D"), report(Event::kUnanswerable)},
         "",
         Reason::kAuthentication,
         "the stored password was refused",
         {"D"}},
        {"the jump host's password",
         false,
         true,
         {report(Event::kUnanswerable, password, true)},
         "",
         Reason::kNeedsPassword,
         "no password is stored for j@jump:22 and no dialog can ask for it; store it with "
         "'moletrail password set --jump'",
         {}},
        {"the server's password behind a jump host",
         false,
         true,
         {report(Event::kUnanswerable)},
         "",
         Reason::kNeedsPassword,
         "no password is stored for u@server:22 and no dialog can ask for it; store it with "
         "'moletrail password set'",
         {}},
        {"a one-time code",
         false,
         false,
         {stored(password, "D"), report(Event::kUnanswerable, code)},
         "",
         Reason::kNeedsCode,
         "the server u@server:22 asks for a one-time code after the password",
         {}},
        {"a key profile's server wants the password after the key",
         true,
         false,
         {report(Event::kUnanswerable)},
         "",
         Reason::kNeedsPassword,
         "the server u@server:22 wants the account's password after the key, none is stored and "
         "no dialog can ask for it; store it with 'moletrail password set --server'",
         {}},
        {"a key profile's key not taken",
         true,
         false,
         {report(Event::kUnanswerable)},
         kKeyNotTaken,
         Reason::kKeyRefused,
         "the server did not accept the key ED25519",
         {}},
        {"a key profile's jump host password",
         true,
         true,
         {report(Event::kUnanswerable, password, true)},
         kKeyNotTaken,
         Reason::kNeedsPassword,
         "no password is stored for j@jump:22",
         {}},
        {"the hand-over unreadable",
         false,
         false,
         {report(Event::kUnreadable)},
         "",
         Reason::kHandover,
         "askpass-helper could not open the profile handed to it",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Digests would otherwise pile up from case to case.
        refusedDigests.clear();
        // Set before the reports, so whichever call reads the log sees this case's.
        sshLog = c.log;
        tracker.begin(attempt(c.keyProfile, c.jumpHost));
        for (const LoginReport& each : c.reports) tracker.reported(each);
        const auto verdict = tracker.ended();
        // A mismatch stops the case before the verdict is dereferenced.
        ASSERT_EQ(verdict.has_value(), c.reason.has_value());
        if (verdict) {
            EXPECT_STREQ(reasonCode(verdict->reason), reasonCode(*c.reason));
            // The message only has to contain the case's part; an empty part matches any message.
            EXPECT_NE(verdict->message.find(c.message), std::string::npos) << verdict->message;
        }
        // "refused before, asked again" expects {"D"}, not {"D", "D"}: a digest already reported
        // refused is not passed on a second time.
        EXPECT_EQ(refusedDigests, c.refused);
        // Told once: the next end of ssh is judged by its log.
        EXPECT_FALSE(tracker.ended());
    }
}

// The server refused the login (ssh's log says so): the stored secret handed
// out in this attempt is what it refused; one already reported refused, or
// one of an earlier attempt, is not counted again.
TEST_F(LoginTrackerTest, ALoginRefusedByTheServerRefusesTheStoredSecretOfThisAttemptOnly) {
    tracker.begin(attempt());
    tracker.reported(stored(SecretKind::kPassword, "D1"));
    // D1 was handed out in this attempt, so the refused login names it.
    tracker.loginRefused();
    EXPECT_EQ(refusedDigests, std::vector<std::string>{"D1"});

    tracker.begin(attempt());
    // Nothing has been stored in this new attempt yet, so this refuses nothing.
    tracker.loginRefused();
    tracker.reported(stored(SecretKind::kPassword, "D2"));
    // This report hands D2 to the hook itself, so the loginRefused after it adds nothing.
    tracker.reported(refused("D2"));
    tracker.loginRefused();
    // D1 is not repeated, since it belongs to the earlier attempt.
    EXPECT_EQ(refusedDigests, (std::vector<std::string>{"D1", "D2"}));
}

// Asking is shown while the dialog waits; the answers typed are handed over
// once the attempt connected, and only those meant to be kept: never a code,
// never an answer of an attempt that did not connect.
TEST_F(LoginTrackerTest, TypedAnswersAreKeptOnlyFromAConnectedAttempt) {
    tracker.begin(attempt(false, true));
    tracker.reported(report(Event::kAsking, SecretKind::kPassword, true));
    tracker.reported(answered("jump secret", Keep::kAsk, true));
    tracker.reported(report(Event::kAsking, SecretKind::kPassword));
    tracker.reported(answered("not kept", Keep::kNo));
    tracker.reported(report(Event::kAsking, SecretKind::kPassphrase));
    tracker.reported(answered("phrase", Keep::kYes));
    tracker.reported(report(Event::kAsking, SecretKind::kCode));
    tracker.reported(answered("123456", Keep::kYes));
    tracker.reported(answered("unasked", Keep::kYes));  // no dialog asked for it
    // Each Asking shows its kind, and each answer, even an unasked one, clears the text with "".
    EXPECT_EQ(asked, (std::vector<std::string>{"password", "", "password", "", "passphrase", "",
                                               "one-time code", "", ""}));

    // Of five answers, two are kept: "not kept" was kNo, the one-time code is never kept despite
    // kYes, and "unasked" had no dialog before it.
    const auto typed = tracker.connected();
    ASSERT_EQ(typed.size(), 2u);
    EXPECT_EQ(typed[0].text.view(), "jump secret");
    EXPECT_EQ(typed[0].keep, Keep::kAsk);
    EXPECT_EQ(typed[0].kind, SecretKind::kPassword);
    // The jump flag comes from the answer and its Asking report, both set for the jump host here.
    EXPECT_TRUE(typed[0].jump);
    EXPECT_EQ(typed[1].text.view(), "phrase");
    EXPECT_EQ(typed[1].kind, SecretKind::kPassphrase);
    EXPECT_FALSE(typed[1].jump);
    // Answers are handed over once; a second call finds none.
    EXPECT_TRUE(tracker.connected().empty());

    // Typed, then the attempt stopped, ended, or made anew: nothing to keep.
    const std::function<void()> ends[] = {[this] { tracker.stopped(); },
                                          [this] { tracker.ended(); },
                                          [this] { tracker.begin(attempt()); }};
    // Each way of ending the attempt drops what was typed before connected() is called.
    for (const auto& end : ends) {
        tracker.begin(attempt());
        tracker.reported(report(Event::kAsking));
        tracker.reported(answered("typed", Keep::kYes));
        end();
        EXPECT_TRUE(tracker.connected().empty());
    }
}

// The login is over once connected: a dialog cancelled before ssh went on
// to another method says nothing of the connection's later end.
TEST_F(LoginTrackerTest, AConnectedAttemptForgetsItsLoginsVerdict) {
    tracker.begin(attempt());
    tracker.reported(report(Event::kAsking));
    tracker.reported(report(Event::kCancelled));
    tracker.connected();
    // Without connected(), this cancelled dialog would have given kCancelled.
    EXPECT_FALSE(tracker.ended());

    tracker.begin(attempt());
    tracker.reported(report(Event::kAsking));
    tracker.connected();
    // A dialog still waiting would otherwise have given kNoAnswer.
    EXPECT_FALSE(tracker.ended());
}

// A server that asked for a one-time code, or for the account's password
// after the key, asks again: that is remembered for the profile through
// later attempts, until another profile's server asks.
TEST_F(LoginTrackerTest, WhatAServerAskedBeyondTheStoredSecretIsRememberedForItsProfile) {
    EXPECT_FALSE(tracker.codeAskedBy("P1"));
    EXPECT_FALSE(tracker.passwordAfterKeyBy("P1"));

    tracker.begin(attempt());
    tracker.reported(report(Event::kAsking, SecretKind::kPassword));
    // A password profile's server asking for its own password is not a password after a key.
    EXPECT_FALSE(tracker.passwordAfterKeyBy("P1"));  // a password profile's own password
    tracker.reported(report(Event::kAsking, SecretKind::kCode));
    // A key profile with a jump host; this begin does not forget the code P1's server asked for.
    tracker.begin(attempt(true, true));
    tracker.reported(report(Event::kAsking, SecretKind::kPassword, true));
    // A password asked by the jump host does not count for the server.
    EXPECT_FALSE(tracker.passwordAfterKeyBy("P1"));  // the jump host's
    // The server asking for a password in a key profile is recorded for P1.
    tracker.reported(report(Event::kAsking, SecretKind::kPassword));
    tracker.begin(attempt());
    // Both stay remembered through a new attempt of the same profile.
    EXPECT_TRUE(tracker.codeAskedBy("P1"));
    EXPECT_TRUE(tracker.passwordAfterKeyBy("P1"));
    EXPECT_FALSE(tracker.codeAskedBy("P2"));

    // Asked when no dialog could ask, too.
    LoginTracker::Attempt other = attempt(true);
    // Another profile, so what P2's server asks replaces what was remembered for P1.
    other.profileId = "P2";
    tracker.begin(other);
    // Unanswerable reports count as asked too, as Asking reports do.
    tracker.reported(report(Event::kUnanswerable, SecretKind::kCode));
    tracker.begin(other);
    tracker.reported(report(Event::kUnanswerable, SecretKind::kPassword));
    EXPECT_TRUE(tracker.codeAskedBy("P2"));
    EXPECT_TRUE(tracker.passwordAfterKeyBy("P2"));
    // P1's code is forgotten now that P2's server has asked.
    EXPECT_FALSE(tracker.codeAskedBy("P1"));
}

}  // namespace
}  // namespace moletrail::app
