#include "credentials/profile_secret.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "credentials/password_helper.h"
#include "keychain_backend.h"
#include "platform/keychain/file_keychain.h"
#include "platform/model/uuid.h"
#include "profiles/qm_proxy.h"

namespace moletrail {
namespace {

namespace fs = std::filesystem;
using testing_support::openBackend;
using testing_support::RecordingKeychain;

std::unique_ptr<QMProxy> passwordProfile() {
    return QMProxy::initWithDictionary(Dictionary{{"ssh_host", newUUIDString() + ".example"},
                                                  {"ssh_port", 22},
                                                  {"ssh_user", "alice"},
                                                  {"auth_method", 0}});
}

std::unique_ptr<QMProxy> keyProfile() {
    return QMProxy::initWithDictionary(
        Dictionary{{"auth_method", 1}, {"privatekey_path", "/home/a/.ssh/" + newUUIDString()}});
}

class ProfileSecretTest : public testing::Test {
  protected:
    void SetUp() override {
        scratch_ = fs::temp_directory_path() / ("profile-secret-" + newUUIDString());
        fs::create_directories(scratch_);
        file_ = std::make_unique<FileKeychain>((scratch_ / "keychain.plist").string());
    }
    void TearDown() override { fs::remove_all(scratch_); }

    fs::path scratch_;
    std::unique_ptr<FileKeychain> file_;
};

// A deletion tells "deleted", "none was stored" and "failed" apart, for
// both kinds of secret; a keychain that cannot delete or cannot be read is
// a failure with its reason, never "nothing was stored", and the secret
// stays.
TEST_F(ProfileSecretTest, DeletionsSayWhatHappened) {
    const auto path = scratch_ / "keychain.plist";
    struct Case {
        const char* name;
        std::function<void()> spoil;
        KeychainStatus status;
        const char* problem;
    };
    const Case cases[] = {
        {"deletable", [] {}, KeychainStatus::kSuccess, ""},
        {"read-only file", [&] { fs::permissions(path, fs::perms::owner_read); },
         KeychainStatus::kFailed, "is read-only"},
        {"damaged file", [&] { std::ofstream(path) << "garbage"; }, KeychainStatus::kDamaged,
         "cannot be read"},
    };
    for (const Case& c : cases) {
        for (const auto& profile : {passwordProfile(), keyProfile()}) {
            SCOPED_TRACE(c.name);
            fs::remove(path);
            ASSERT_TRUE(storeSecretOf(*profile, "s3cret", "", *file_));
            c.spoil();
            const SecretChange change = deleteSecretOf(*profile, *file_);
            EXPECT_EQ(change.status, c.status);
            EXPECT_NE(change.problem.find(c.problem), std::string::npos) << change.problem;
            EXPECT_EQ(change.place, "the keychain file " + path.string());
            if (c.status == KeychainStatus::kSuccess) {
                EXPECT_EQ(storedSecretOf(*profile, *file_), "");
                EXPECT_EQ(deleteSecretOf(*profile, *file_).status, KeychainStatus::kItemNotFound);
            } else if (c.status == KeychainStatus::kFailed) {
                EXPECT_EQ(storedSecretOf(*profile, *file_), "s3cret");
            }
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        }
    }
}

// A keychain's refusal reaches the caller with the keychain's own reason.
TEST_F(ProfileSecretTest, RefusedDeletionCarriesTheReason) {
    RecordingKeychain refusing(*file_);
    const auto profile = passwordProfile();
    ASSERT_TRUE(storeSecretOf(*profile, "pw", "", refusing));
    refusing.failDeletes = {KeychainStatus::kFailed, "the Secret Service could not delete: no"};
    const SecretChange change = deleteSecretOf(*profile, refusing);
    EXPECT_EQ(change.status, KeychainStatus::kFailed);
    EXPECT_EQ(change.problem, "the Secret Service could not delete: no");
    EXPECT_EQ(refusing.lastProblem(), change.problem);
    EXPECT_TRUE(refusing.find({}).status == KeychainStatus::kItemNotFound);
    EXPECT_EQ(refusing.lastProblem(), "");  // a later call's answer replaces it
}

// The passphrase entry carries a label a person recognises; it is found by
// its account, whatever its label.
TEST_F(ProfileSecretTest, PassphraseEntryIsLabelledForPeople) {
    RecordingKeychain recorder(*file_);
    const auto profile = QMProxy::initWithDictionary(
        Dictionary{{"auth_method", 1}, {"privatekey_path", "/home/a/.ssh/id_ed25519"}});
    for (const char* passphrase : {"one", "two"}) {
        recorder.attributeWrites.clear();
        PasswordHelper::setPassphrase(passphrase, profile.get(), recorder);
        ASSERT_EQ(recorder.attributeWrites.size(), 1u);
        EXPECT_EQ(
            recorder.attributeWrites[0],
            std::make_pair(ItemAttribute::kLabel, std::string("SSH key passphrase: id_ed25519")));
        EXPECT_EQ(storedSecretOf(*profile, recorder), passphrase);
    }
}

// A secret stored in the keychain file while no Secret Service answered is
// found once the keyring answers and has none; stored again, it moves to the
// keyring; deleted, it is gone from both. A keychain chosen by setting looks
// nowhere else.
TEST_F(ProfileSecretTest, SecretLeftInTheFileIsFoundMovedAndDeleted) {
    const char* oldData = std::getenv("XDG_DATA_HOME");
    const std::string keptData = oldData ? oldData : "";
    ::setenv("XDG_DATA_HOME", scratch_.c_str(), 1);
    ::unsetenv("MOLETRAIL_KEYCHAIN");
    const auto keyring = openBackend("secret-service", scratch_);
    if (!keyring) {
        if (std::getenv("MOLETRAIL_TEST_SERVICES")) FAIL() << "no Secret Service answers";
        GTEST_SKIP() << "no Secret Service: run the tests through scripts/test";
    }
    FileKeychain left(FileKeychain::defaultPath());
    const auto profile = passwordProfile();
    ASSERT_TRUE(storeSecretOf(*profile, "from-file", "", left));

    EXPECT_EQ(storedSecretOf(*profile, *keyring), "from-file");
    ::setenv("MOLETRAIL_KEYCHAIN", "secret-service", 1);
    EXPECT_EQ(storedSecretOf(*profile, *keyring), "");
    ::unsetenv("MOLETRAIL_KEYCHAIN");

    const SecretChange stored = storeSecretOf(*profile, "in-keyring", "", *keyring);
    EXPECT_TRUE(stored) << stored.problem;
    EXPECT_EQ(stored.place, "the desktop keyring (Secret Service)");
    EXPECT_EQ(storedSecretOf(*profile, left), "");
    EXPECT_EQ(storedSecretOf(*profile, *keyring), "in-keyring");

    ASSERT_TRUE(storeSecretOf(*profile, "stale", "", left));
    EXPECT_TRUE(deleteSecretOf(*profile, *keyring));
    EXPECT_EQ(storedSecretOf(*profile, *keyring), "");
    EXPECT_EQ(storedSecretOf(*profile, left), "");

    if (oldData) {
        ::setenv("XDG_DATA_HOME", keptData.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace moletrail
