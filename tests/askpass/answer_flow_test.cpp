#include "askpass/answer_flow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "credentials/password_helper.h"
#include "credentials/qm_ssh_auth_helper.h"
#include "handover/text_encodings.h"
#include "platform/crypto/crypto.h"
#include "platform/keychain/file_keychain.h"
#include "platform/model/uuid.h"
#include "profiles/jump_host.h"
#include "profiles/qm_proxy.h"

namespace moletrail {
namespace {

namespace fs = std::filesystem;

// The flow with a file keychain in a scratch directory and a scripted
// dialog that records how often it was shown.
class AnswerFlowTest : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("answer-flow-" + newUUIDString());
        fs::create_directories(dir_);
        keychain_ = std::make_unique<FileKeychain>((dir_ / "keychain.plist").string());
        lock_ = (dir_ / kAskpassLockName).string();
        // As after the hand-over: every field a text.
        profile_ = QMProxy::initWithDictionary(Dictionary{{"ssh_host", "h.example"},
                                                          {"ssh_port", "22"},
                                                          {"ssh_user", "alice"},
                                                          {"auth_method", "<null>"},
                                                          {"privatekey_path", "<null>"}});
        dialogAnswer_ = PromptResult{"typed", 0, 1};
    }
    void TearDown() override { fs::remove_all(dir_); }

    AskpassAnswer ask(std::optional<std::string> prompt = "alice@h.example's password: ",
                      const QMProxy* profile = nullptr, bool jump = false) {
        AskpassContext context;
        context.jump = jump;
        context.prompt = std::move(prompt);
        context.profile = profile ? profile : profile_.get();
        context.lockPath = jump ? lock_ + kJumpLockSuffix : lock_;
        context.keychain = [this]() -> Keychain& { return *keychain_; };
        context.prompter = [this](const QMProxy&, const std::string& note,
                                  const std::function<void()>& shown) {
            if (dialogAnswer_.outcome == 0 || dialogAnswer_.outcome == 1) shown();
            ++dialogs_;
            notes_.push_back(note);
            return dialogAnswer_;
        };
        context.codePrompter = [this](const QMProxy&, const std::string& question,
                                      const std::function<void()>& shown) {
            if (dialogAnswer_.outcome == 0 || dialogAnswer_.outcome == 1) shown();
            ++dialogs_;
            notes_.push_back("asks: " + question);
            return dialogAnswer_;
        };
        context.endAttempt = [this] { ++ended_; };
        context.starterListens = starterListens_;
        context.refused = refused_;
        if (starterListens_) {
            context.report = [this](const LoginReport& report) {
                reports_.push_back(formatLoginReport(report));
            };
        }
        return answerPrompt(context);
    }
    std::unique_ptr<QMSSHAuthHelper> serverCredential(const std::string& user = "alice") {
        return QMSSHAuthHelper::initWithServer("h.example", 22, user, std::nullopt, *keychain_);
    }
    bool locked() const { return fs::exists(lock_); }

    fs::path dir_;
    std::unique_ptr<FileKeychain> keychain_;
    std::string lock_;
    std::unique_ptr<QMProxy> profile_;
    PromptResult dialogAnswer_;
    int dialogs_ = 0;
    std::vector<std::string> notes_;
    int ended_ = 0;  // attempts ended before ssh could send an empty answer
    bool starterListens_ = false;
    std::string refused_;
    std::vector<std::string> reports_;
};

// The first word of each report.
std::vector<std::string> events(const std::vector<std::string>& reports) {
    std::vector<std::string> words;
    for (const auto& report : reports) words.push_back(report.substr(0, report.find(' ')));
    return words;
}

TEST_F(AnswerFlowTest, YesNoQuestionsAnswerYesWithoutProfileOrKeychain) {
    AskpassContext context;
    context.prompt = "Are you sure you want to continue connecting (yes/no/[fingerprint])? ";
    context.keychain = []() -> Keychain& { throw std::logic_error("keychain opened"); };
    EXPECT_EQ(answerPrompt(context).exitStatus, 1);  // "(yes/no/..." is no yes/no question
    context.prompt = "Continue (yes/no)? ";
    const AskpassAnswer answer = answerPrompt(context);
    EXPECT_EQ(answer.output, "YES");
    EXPECT_EQ(answer.exitStatus, 0);
    EXPECT_FALSE(locked());
    EXPECT_EQ(ask("Proceed (YES/NO)?").output, "typed");  // another case: a request for a secret
}

TEST_F(AnswerFlowTest, NoProfileNoAnswer) {
    AskpassContext context;
    context.prompt = "password: ";
    const AskpassAnswer answer = answerPrompt(context);
    EXPECT_FALSE(answer.output);
    EXPECT_EQ(answer.exitStatus, 1);
}

TEST_F(AnswerFlowTest, StoredPasswordFirstThenDialog) {
    serverCredential()->setPassword("stored");
    AskpassAnswer first = ask();
    EXPECT_EQ(first.output, "stored");
    EXPECT_EQ(first.exitStatus, 0);
    EXPECT_TRUE(locked());
    EXPECT_EQ(dialogs_, 0);

    AskpassAnswer second = ask(std::nullopt);  // no argument at all: still a secret request
    EXPECT_EQ(second.output, "typed");
    EXPECT_EQ(dialogs_, 1);
    EXPECT_EQ(serverCredential()->password(), "stored");  // box unticked: nothing stored
}

TEST_F(AnswerFlowTest, NothingStoredGoesToTheDialogAndATickedBoxRemembers) {
    dialogAnswer_ = PromptResult{"new password", 0, 0};
    EXPECT_EQ(ask().output, "new password");
    EXPECT_FALSE(locked());
    EXPECT_EQ(serverCredential()->password(), "new password");
    // The next run hands out what was just stored.
    EXPECT_EQ(ask().output, "new password");
    EXPECT_TRUE(locked());
    EXPECT_EQ(dialogs_, 1);
}

// Every way without an answer ends the attempt first: ssh would send the
// empty answer to the server as a login.
TEST_F(AnswerFlowTest, CancelAndDialogFailure) {
    dialogAnswer_ = PromptResult{"PasswordString", 1, 1};
    AskpassAnswer cancelled = ask();
    EXPECT_FALSE(cancelled.output);
    EXPECT_EQ(cancelled.exitStatus, 1);
    EXPECT_FALSE(locked());
    EXPECT_EQ(ended_, 1);

    // A failed dialog with nothing stored: no answer rather than an empty one.
    dialogAnswer_ = PromptResult{"PasswordString", kDialogUnavailable, 1};
    AskpassAnswer failed = ask();
    EXPECT_FALSE(failed.output);
    EXPECT_EQ(failed.exitStatus, 1);
    EXPECT_FALSE(locked());
    EXPECT_EQ(ended_, 2);

    // With a stored secret and no dialog: handed out once, then, with the
    // lock file present, never again (ssh asks again because the server
    // refused it).
    serverCredential()->setPassword("stored");
    AskpassAnswer first = ask();
    EXPECT_EQ(first.output, "stored");
    EXPECT_EQ(first.exitStatus, 0);
    EXPECT_TRUE(locked());
    AskpassAnswer again = ask();
    EXPECT_FALSE(again.output);
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_EQ(ended_, 3);
}

TEST_F(AnswerFlowTest, WithoutProfileTheAttemptEnds) {
    starterListens_ = true;
    EXPECT_EQ(ask("password: ", nullptr).exitStatus, 0);  // the fixture's profile
    profile_.reset();
    AskpassAnswer none = ask("password: ", nullptr);
    EXPECT_FALSE(none.output);
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_EQ(ended_, 1);
    EXPECT_EQ(reports_.back(), "unreadable");
}

// With the program that started ssh listening: the stored secret asked for
// again by the same question was refused (its digest is reported, the
// dialog says why it asks), a typed answer is handed to that program instead
// of being stored before the server accepted it, and a secret refused in an
// earlier attempt is not handed out at all.
TEST_F(AnswerFlowTest, RefusedStoredSecretsAndAnswersKeptUntilAccepted) {
    starterListens_ = true;
    serverCredential()->setPassword("stored");
    EXPECT_EQ(ask().output, "stored");
    dialogAnswer_ = PromptResult{"typed", 0, 0};
    EXPECT_EQ(ask().output, "typed");
    EXPECT_EQ(events(reports_),
              (std::vector<std::string>{"stored", "refused", "asking", "answered"}));
    EXPECT_EQ(notes_.back(), "The stored password was refused by the server.");
    EXPECT_EQ(reports_.back(), "answered remember " + hexText(bytesOf("typed")));
    EXPECT_EQ(serverCredential()->password(), "stored");  // not stored yet

    // The next attempt (a new directory: no lock file) with that digest on
    // the refused list goes to the dialog at once.
    const std::string refusedDigest = reports_[1].substr(reports_[1].find(' ') + 1);
    EXPECT_TRUE(isRefusedSecret(refusedDigest + "\n", "stored"));
    fs::remove(lock_);
    refused_ = "garbage line\n" + refusedDigest + "\n";
    reports_.clear();
    dialogAnswer_ = PromptResult{"typed", 0, 1};
    dialogAnswer_.onTerminal = true;
    EXPECT_EQ(ask().output, "typed");
    EXPECT_EQ(events(reports_), (std::vector<std::string>{"asking", "answered"}));
    EXPECT_EQ(notes_.back(), "The stored password was refused by the server.");
    // Typed on a terminal: the question whether to remember comes after the login.
    EXPECT_EQ(reports_.back(), "answered ask " + hexText(bytesOf("typed")));
    EXPECT_FALSE(locked());

    // A second factor's question after the stored secret is no refusal:
    // it is asked as the server words it, and its answer is never kept.
    refused_.clear();
    reports_.clear();
    dialogAnswer_ = PromptResult{"123456", 0, 0};
    EXPECT_EQ(ask("Password: ").output, "stored");
    EXPECT_EQ(ask("(alice@h.example) One-time password (OATH) for `alice': ").output, "123456");
    EXPECT_EQ(reports_, (std::vector<std::string>{reports_[0], "asking code", "answered forget"}));
    EXPECT_EQ(notes_.back(), "asks: (alice@h.example) One-time password (OATH) for `alice': ");
    // The server asks the password again after the code: the round failed,
    // perhaps for the code. The person is asked; nothing is taken for
    // refused.
    dialogAnswer_ = PromptResult{"typed", 0, 1};
    EXPECT_EQ(ask("(alice@h.example) Password: ").output, "typed");
    EXPECT_EQ(events(reports_),
              (std::vector<std::string>{"stored", "asking", "answered", "asking", "answered"}));
    EXPECT_EQ(notes_.back(),
              "The server asks again: the password or the one-time code was not accepted.");
    // A code nothing can ask for ends the attempt, and is no refusal either.
    fs::remove(lock_);
    reports_.clear();
    dialogAnswer_ = PromptResult{"", kDialogUnavailable, 1};
    EXPECT_EQ(ask("Password: ").output, "stored");
    EXPECT_FALSE(ask("Verification code: ").output);
    EXPECT_EQ(reports_, (std::vector<std::string>{reports_[0], "unanswerable code"}));
}

TEST_F(AnswerFlowTest, WhichQuestionsAreTheServersCodes) {
    for (const char* code :
         {"Verification code: ", "One-time password (OATH) for `alice': ", "Enter PASSCODE:",
          "(alice@h.example) Token: ", "Duo two-factor login for alice"}) {
        EXPECT_TRUE(isServerCodeQuestion(code)) << code;
    }
    for (const char* secret :
         {"Password: ", "(codes@h.example) Password: ", "codes@otp.example's password: ",
          "Enter passphrase for key '/home/a/.ssh/token_key': ", "", "Proceed (YES/NO)?"}) {
        EXPECT_FALSE(isServerCodeQuestion(secret)) << secret;
    }
}

TEST_F(AnswerFlowTest, EmptyAnswers) {
    dialogAnswer_ = PromptResult{"", 0, 0};
    AskpassAnswer answer = ask();
    EXPECT_EQ(answer.output, "");
    EXPECT_EQ(answer.exitStatus, 0);
    EXPECT_FALSE(serverCredential()->password());  // an empty password is not stored

    auto key =
        QMProxy::initWithDictionary(Dictionary{{"auth_method", "1"}, {"privatekey_path", "/k/id"}});
    EXPECT_EQ(ask("Enter passphrase for key: ", key.get()).output, "");
    EXPECT_EQ(PasswordHelper::passphraseForServer(key.get(), *keychain_), "");
    auto entry = GenericPasswordItem::findGenericPassword(
        kPassphraseService, key->importedPrivateKeyName(), *keychain_);
    EXPECT_TRUE(entry);  // an empty passphrase is stored
}

TEST_F(AnswerFlowTest, KeyProfileUsesThePassphraseEntry) {
    auto key = QMProxy::initWithDictionary(
        Dictionary{{"auth_method", "1"}, {"privatekey_path", "/home/a/.ssh/id"}});
    EXPECT_FALSE(PasswordHelper::setPassphrase("phrase", key.get(), *keychain_));
    EXPECT_TRUE(PasswordHelper::setPassphrase("phrase", key.get(), *keychain_));
    EXPECT_EQ(ask("Enter passphrase for key '/x': ", key.get()).output, "phrase");
    EXPECT_EQ(dialogs_, 0);
    dialogAnswer_ = PromptResult{"changed", 0, 0};
    EXPECT_EQ(ask("Enter passphrase for key '/x': ", key.get()).output, "changed");
    EXPECT_EQ(PasswordHelper::passphraseForServer(key.get(), *keychain_), "changed");
    EXPECT_TRUE(PasswordHelper::deletePassphraseForServer(key.get(), *keychain_));
    EXPECT_FALSE(PasswordHelper::deletePassphraseForServer(key.get(), *keychain_));
}

// A server that accepted the key and wants the account's password too: that
// question takes the server's password (stored as a password profile's),
// never the key's passphrase.
TEST_F(AnswerFlowTest, AKeyProfilesPasswordQuestionTakesTheServersPassword) {
    starterListens_ = true;
    auto key = QMProxy::initWithDictionary(Dictionary{{"ssh_host", "h.example"},
                                                      {"ssh_port", "22"},
                                                      {"ssh_user", "alice"},
                                                      {"auth_method", "1"},
                                                      {"privatekey_path", "/home/a/.ssh/id"}});
    PasswordHelper::setPassphrase("phrase", key.get(), *keychain_);
    EXPECT_EQ(ask("Enter passphrase for key '/x': ", key.get()).output, "phrase");
    // Nothing stored for the server: the dialog, as the password's.
    EXPECT_EQ(ask("(alice@h.example) Password: ", key.get()).output, "typed");
    EXPECT_EQ(reports_.back(), "answered forget");
    EXPECT_EQ(reports_[reports_.size() - 2], "asking password");
    // In the next attempt, the stored passphrase and then the stored server
    // password, each handed out once.
    fs::remove(lock_);
    serverCredential()->setPassword("server secret");
    EXPECT_EQ(ask("Enter passphrase for key '/x': ", key.get()).output, "phrase");
    EXPECT_EQ(ask("alice@h.example's password: ", key.get()).output, "server secret");
    EXPECT_EQ(PasswordHelper::passphraseForServer(key.get(), *keychain_), "phrase");
    EXPECT_EQ(ask("alice@h.example's password: ", key.get()).output, "typed");
    EXPECT_EQ(notes_.back(), "The stored password was refused by the server.");
}

// A key profile that names no key file has no passphrase entry: otherwise all
// such profiles would share the one named by the digest of the empty text.
TEST_F(AnswerFlowTest, KeyProfileWithoutKeyPathHasNoEntry) {
    for (const Dictionary& fields : {Dictionary{{"auth_method", 1}},
                                     Dictionary{{"auth_method", 1}, {"privatekey_path", ""}}}) {
        auto key = QMProxy::initWithDictionary(fields);
        EXPECT_FALSE(PasswordHelper::setPassphrase("phrase", key.get(), *keychain_));
        EXPECT_FALSE(PasswordHelper::setPassphrase("phrase", key.get(), *keychain_));
        EXPECT_EQ(PasswordHelper::passphraseForServer(key.get(), *keychain_), "");
        EXPECT_FALSE(GenericPasswordItem::findGenericPassword(
            kPassphraseService, *md5Text(std::string_view()), *keychain_));
    }
}

TEST_F(AnswerFlowTest, ProfilesWithMissingFields) {
    // No ssh_host: nothing stored, dialog, and a ticked box stores nothing.
    auto noHost = QMProxy::initWithDictionary(Dictionary{{"ssh_user", "alice"}});
    dialogAnswer_ = PromptResult{"x", 0, 0};
    EXPECT_EQ(ask("password: ", noHost.get()).output, "x");
    EXPECT_EQ(dialogs_, 1);
    EXPECT_FALSE(serverCredential()->password());
    // A user that was absent when sealed arrives as "<null>" and names the entry.
    auto nullUser = QMProxy::initWithDictionary(
        Dictionary{{"ssh_host", "h.example"}, {"ssh_port", "22"}, {"ssh_user", "<null>"}});
    EXPECT_EQ(ask("password: ", nullUser.get()).output, "x");
    EXPECT_EQ(serverCredential("<null>")->password(), "x");
}

TEST_F(AnswerFlowTest, LockFileThatCannotBeCreatedStillAnswers) {
    serverCredential()->setPassword("stored");
    lock_ = (dir_ / "missing-dir" / kAskpassLockName).string();
    EXPECT_EQ(ask().output, "stored");
    EXPECT_EQ(ask().output, "stored");
    EXPECT_EQ(dialogs_, 0);
}

TEST(PromptTest, DialogTextsAndResults) {
    auto password = QMProxy::initWithDictionary(
        Dictionary{{"ssh_host", "h"}, {"ssh_port", "2222"}, {"ssh_user", "bob"}});
    PasswordDialogRequest seen;
    const auto dialog = [&](PasswordDialogResponse response) {
        return [&seen, response](const PasswordDialogRequest& request) {
            seen = request;
            return response;
        };
    };
    EXPECT_EQ(PasswordHelper::promptPasswordForServer(*password, dialog({0, false, true, "pw"})),
              (PromptResult{"pw", 0, 0}));
    EXPECT_EQ(seen.header, "Moletrail connecting to the SSH server \u201ch:2222\u201d.");
    EXPECT_EQ(seen.message,
              "Enter the password for user \u201c"
              "bob"
              "\u201d.");
    EXPECT_EQ(seen.checkBoxTitle, "Remember this password in my keychain");
    EXPECT_EQ(PasswordHelper::promptPasswordForServer(*password, dialog({0, false, false, ""})),
              (PromptResult{"", 0, 1}));
    EXPECT_EQ(PasswordHelper::promptPasswordForServer(*password, dialog({0, true, true, "pw"})),
              (PromptResult{"PasswordString", 1, 1}));
    EXPECT_EQ(PasswordHelper::promptPasswordForServer(*password, dialog({7, false, true, "pw"})),
              (PromptResult{"PasswordString", 7, 1}));

    auto key = QMProxy::initWithDictionary(
        Dictionary{{"ssh_host", "h"}, {"auth_method", 1}, {"privatekey_path", "/k/id_rsa"}});
    PasswordHelper::promptPasswordForServer(*key, dialog({0, true, false, ""}));
    EXPECT_EQ(seen.header, "Moletrail connecting to the SSH server \u201ch:0\u201d.");
    EXPECT_EQ(seen.message,
              "Enter the passphrase for private key imported from \u201c/k/id_rsa\u201d.");
    EXPECT_EQ(seen.checkBoxTitle, "Remember this passphrase in my keychain");
}

// A profile with a jump host: its ssh and the jump's ssh each get their own
// stored password once (the jump's first, as ssh logs in there first), each
// under its own lock; the jump's password goes only to a question naming
// the jump host, and what the jump's ssh reports is marked as the jump's.
TEST_F(AnswerFlowTest, JumpHostQuestionsGetTheJumpHostsSecret) {
    starterListens_ = true;
    TunnelOptions options;
    options.jump = "bastion:2222";
    const auto jump = jumpProfileOf(*profile_, options);
    ASSERT_TRUE(jump);
    serverCredential()->setPassword("server's");
    QMSSHAuthHelper::initWithServer("bastion", 2222, "alice", std::nullopt, *keychain_)
        ->setPassword("jump's");

    const std::string jumpQuestion = "(alice@bastion) Password: ";
    EXPECT_EQ(ask(jumpQuestion, jump.get(), true).output, "jump's");
    EXPECT_EQ(ask().output, "server's");  // the server's lock is its own
    EXPECT_EQ(dialogs_, 0);
    EXPECT_EQ(reports_[0].substr(0, 12), "jump stored ");
    EXPECT_EQ(reports_[1].substr(0, 7), "stored ");

    // The jump's ssh asked again: refused, and the dialog answers.
    EXPECT_EQ(ask(jumpQuestion, jump.get(), true).output, "typed");
    EXPECT_EQ(reports_[2].substr(0, 13), "jump refused ");
    EXPECT_EQ(reports_.back().substr(0, 14), "jump answered ");

    // In a new attempt, a question of the jump's ssh that names another
    // server gets no stored secret.
    std::filesystem::remove(lock_ + kJumpLockSuffix);
    reports_.clear();
    EXPECT_EQ(ask("alice@h.example's password: ", jump.get(), true).output, "typed");
    EXPECT_EQ(events(reports_), (std::vector<std::string>{"jump", "jump"}));
    EXPECT_EQ(dialogs_, 2);
}

}  // namespace
}  // namespace moletrail
