/*
 * Tests the SSH credential helper against each keychain backend: storing, replacing and deleting
 * server passwords and key passphrases, which item attributes get written and how often, which
 * credentials name no entry at all, and how the askpass program is added to an item's access list.
 * Each parameterised test runs once per backend, with the helper writing through the recording
 * keychain so its calls and attribute writes can be counted, while checks of what really landed
 * read the keychain directly. Access-list matching and key paths need no backend and are plain
 * tests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "credentials/qm_ssh_auth_helper.h"
#include "keychain_backend.h"
#include "keys/qm_ssh_private_key.h"
#include "support/temporary_home.h"

namespace moletrail {
namespace {

namespace fs = std::filesystem;
using testing_support::RecordingKeychain;

class AuthHelperTest : public testing_support::BackendTest {
  protected:
    void SetUp() override {
        BackendTest::SetUp();
        // GTEST_SKIP and FAIL in the base SetUp only return from that function, so this check
        // keeps the fixture from going on to set up a test that will not run.
        if (IsSkipped() || HasFatalFailure()) return;
        // A new host name per test keeps items apart in a Secret Service that outlives the test's
        // scratch directory.
        server_ = "srv-" + newUUIDString() + ".example";
        // Two programs with different content, to stand for askpass programs.
        askPass_ = (scratch_ / "askpass").string();
        otherProgram_ = (scratch_ / "other").string();
        // Copies of two different system programs give two files whose identities differ; the
        // askpass test relies on trust following content, not the path.
        fs::copy_file("/bin/true", askPass_);
        fs::copy_file("/bin/false", otherProgram_);
    }
    // Built over the recorder, so every keychain call the helper makes is counted and its
    // attribute writes are logged.
    std::unique_ptr<QMSSHAuthHelper> passwordCredential(std::optional<std::string> askPass = {}) {
        return QMSSHAuthHelper::initWithServer(server_, 22, "alice", askPass, *recorder_);
    }
    // Reads the access list around the recorder; a missing item or a failed copy yields an empty
    // Access, so callers compare sizes instead of failing on an absent value.
    Access accessOf(const QMSSHAuthHelper& helper) {
        auto item = helper.keychainItem();
        if (!item) return Access{};
        auto access = keychain_->copyAccess(item->reference());
        return access.value.value_or(Access{});
    }
    // How many programs the first entry of the item's access list trusts;
    // 0 when there is no such list (the keychain failed).
    std::size_t trustedOnFirstEntry(const QMSSHAuthHelper& helper) {
        const Access access = accessOf(helper);
        if (access.entries.empty() || !access.entries[0].applications) return 0;
        return access.entries[0].applications->size();
    }
    // Values written for one attribute, in write order and with repeats kept, so their count shows
    // how many times setPassword wrote that attribute.
    std::vector<std::string> writes(ItemAttribute attribute) {
        std::vector<std::string> values;
        for (const auto& [a, v] : recorder_->attributeWrites) {
            if (a == attribute) values.push_back(v);
        }
        return values;
    }

    std::string server_;
    std::string askPass_;
    std::string otherProgram_;
};

TEST_P(AuthHelperTest, PasswordCredentialStoresReplacesAndNames) {
    auto helper =
        QMSSHAuthHelper::initWithServer(server_, 65536 + 22, "alice", std::nullopt, *recorder_);
    ASSERT_TRUE(helper);
    EXPECT_EQ(helper->authMethod(), 0);
    EXPECT_FALSE(helper->password());
    helper->setPassword("first");
    EXPECT_EQ(helper->password(), "first");
    // The port is matched as its low 16 bits; the label shows the full number.
    auto item = InternetPasswordItem::findInternetPassword(server_, "alice", std::nullopt, 22,
                                                           kProtocolSSH, *keychain_);
    ASSERT_TRUE(item);
    EXPECT_EQ(writes(ItemAttribute::kLabel), std::vector<std::string>{server_ + ":65558 (alice)"});
    EXPECT_EQ(writes(ItemAttribute::kDescription), std::vector<std::string>{"SSH password"});
    // Every write took (a provider's own attributes once made them fail).
    for (const KeychainStatus status : recorder_->attributeStatuses) {
        EXPECT_EQ(status, KeychainStatus::kSuccess);
    }

    // Replacing the secret writes label and description again but never a comment, which a server
    // password does not get.
    helper->setPassword("second");
    EXPECT_EQ(helper->password(), "second");
    EXPECT_EQ(writes(ItemAttribute::kLabel).size(), 2u);
    EXPECT_EQ(writes(ItemAttribute::kDescription).size(), 2u);
    EXPECT_TRUE(writes(ItemAttribute::kComment).empty());

    // An empty or absent password reaches no keychain call at all, so the call count stays put and
    // the old secret stays stored.
    const int before = recorder_->calls;
    helper->setPassword("");
    helper->setPassword(std::nullopt);
    EXPECT_EQ(recorder_->calls, before);
    EXPECT_EQ(helper->password(), "second");

    EXPECT_TRUE(helper->deleteCredential());
    EXPECT_FALSE(helper->password());
    // A second delete, with the item already gone, still reports success.
    EXPECT_TRUE(helper->deleteCredential());
}

TEST_P(AuthHelperTest, KeyCredentialWritesItsCommentOnlyOnCreation) {
    const std::string keyID = "id-" + newUUIDString();
    // A key credential has authMethod 1 and stores a generic item whose service is the private-key
    // service and whose account is the key ID.
    auto helper = QMSSHAuthHelper::initWithPrivateKeyPath("/keys/id_ed25519", "id_ed25519", keyID,
                                                          std::nullopt, *recorder_);
    ASSERT_TRUE(helper);
    EXPECT_EQ(helper->authMethod(), 1);
    helper->setPassword("passphrase");
    helper->setPassword("changed");
    EXPECT_EQ(helper->password(), "changed");
    // The comment, the key's path, is written only when the item is created, while the label is
    // written on both the create and the change.
    EXPECT_EQ(writes(ItemAttribute::kComment), std::vector<std::string>{"/keys/id_ed25519"});
    EXPECT_EQ(
        writes(ItemAttribute::kLabel),
        (std::vector<std::string>{"id_ed25519 (" + keyID + ")", "id_ed25519 (" + keyID + ")"}));
    ASSERT_FALSE(writes(ItemAttribute::kDescription).empty());
    EXPECT_EQ(writes(ItemAttribute::kDescription).back(), "SSH identity passhrase");
    auto item = GenericPasswordItem::findGenericPassword("com.quillmoor.ssh.private-key", keyID,
                                                         *keychain_);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->readSecret(), "changed");
    helper->deleteCredential();
}

TEST_P(AuthHelperTest, CredentialsThatNameNoEntry) {
    // Without a host, a user, a key or a key ID, the credential names no entry, so no helper is
    // made.
    EXPECT_FALSE(QMSSHAuthHelper::initWithServer(std::nullopt, 22, "u", std::nullopt, *recorder_));
    EXPECT_FALSE(QMSSHAuthHelper::initWithServer("h", 22, std::nullopt, std::nullopt, *recorder_));
    EXPECT_FALSE(QMSSHAuthHelper::initWithPrivateKey(nullptr, std::nullopt, *recorder_));
    EXPECT_FALSE(QMSSHAuthHelper::initWithPrivateKeyPath("/k", std::nullopt, "id", std::nullopt,
                                                         *recorder_));

    // An empty user still gives a helper, but storing under it keeps nothing readable.
    auto emptyUser = QMSSHAuthHelper::initWithServer(server_, 22, "", std::nullopt, *recorder_);
    ASSERT_TRUE(emptyUser);
    emptyUser->setPassword("x");
    EXPECT_FALSE(emptyUser->password());

    auto other = passwordCredential();
    // Auth method 2 names no item; after switching back to 0 there is still nothing, and no secret
    // was ever added through the recorder.
    other->setAuthMethod(2);
    other->setPassword("x");
    EXPECT_FALSE(other->keychainItem());
    EXPECT_FALSE(other->password());
    other->setAuthMethod(0);
    EXPECT_FALSE(other->password());
    EXPECT_EQ(recorder_->addedSecrets.size(), 0u);
}

TEST_P(AuthHelperTest, AskPassIsAddedToTheFirstDecryptingEntryOnce) {
    auto helper = passwordCredential(askPass_);
    ASSERT_TRUE(helper);
    helper->setPassword("pw");
    const auto askPassId = trustedApplicationFromPath(askPass_).value->identity;
    Access access = accessOf(*helper);
    ASSERT_EQ(access.entries.size(), 1u);
    ASSERT_TRUE(access.entries[0].applications);
    // The access list that creation builds holds the creating program first, then askpass.
    ASSERT_EQ(access.entries[0].applications->size(), 2u);  // the creator, then askpass
    EXPECT_EQ(access.entries[0].applications->back().identity, askPassId);

    // Already trusted: nothing changes.
    EXPECT_TRUE(helper->addAskPassToKeychainACL());
    EXPECT_EQ(trustedOnFirstEntry(*helper), 2u);

    // Recognised by content, not by path.
    const std::string copy = (scratch_ / "renamed-askpass").string();
    fs::copy_file(askPass_, copy);
    helper->setAskPassPath(copy);
    // A renamed copy has the same content and so the same identity: it counts as trusted and is
    // not added a second time.
    EXPECT_TRUE(helper->addAskPassToKeychainACL());
    EXPECT_EQ(trustedOnFirstEntry(*helper), 2u);
    helper->deleteCredential();
}

TEST_P(AuthHelperTest, AccessListCases) {
    auto helper = passwordCredential(otherProgram_);
    helper->setPassword("pw");  // puts "other" on the list
    auto item = helper->keychainItem();
    ASSERT_TRUE(item);
    const auto setAccess = [&](Access access) {
        ASSERT_EQ(keychain_->setAccess(item->reference(), access), KeychainStatus::kSuccess);
    };
    AclEntry decrypt;
    decrypt.authorizations = {"decrypt"};
    decrypt.applications = std::vector<TrustedApplication>{};
    AclEntry encryptOnly;
    encryptOnly.authorizations = {"encrypt"};
    encryptOnly.applications = std::vector<TrustedApplication>{};

    // Two decrypting entries listing other programs: only the first gets it.
    setAccess(Access{{encryptOnly, decrypt, decrypt}});
    helper->setAskPassPath(askPass_);
    helper->addAskPassToKeychainACL();
    Access after = accessOf(*helper);
    ASSERT_EQ(after.entries.size(), 3u);
    EXPECT_TRUE(after.entries[0].applications->empty());
    EXPECT_EQ(after.entries[1].applications->size(), 1u);
    EXPECT_TRUE(after.entries[2].applications->empty());

    // An entry without an application list trusts every program already.
    AclEntry anyone;
    anyone.authorizations = {"decrypt"};
    setAccess(Access{{anyone}});
    EXPECT_TRUE(helper->addAskPassToKeychainACL());
    const Access unrestricted = accessOf(*helper);
    ASSERT_EQ(unrestricted.entries.size(), 1u);
    EXPECT_FALSE(unrestricted.entries[0].applications);

    // No decrypting entry: nothing to extend.
    setAccess(Access{{encryptOnly}});
    EXPECT_FALSE(helper->addAskPassToKeychainACL());

    // An askpass program that cannot be read.
    helper->setAskPassPath((scratch_ / "missing").string());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(helper->addAskPassToKeychainACL());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "access list of the keychain item: its program file " +
                  (scratch_ / "missing").string() + " cannot be read"),
              std::string::npos);
    // Deleting the item here sets up the last case, where the access list has no item to belong
    // to.
    helper->deleteCredential();

    // No entry at all.
    helper->setAskPassPath(askPass_);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(helper->addAskPassToKeychainACL());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("keychain item: the item is not there"),
              std::string::npos);
}

TEST(AclTrustTest, ByIdentityData) {
    const Bytes id{1, 2, 3};
    AclEntry entry;
    entry.authorizations = {"decrypt"};
    // An absent list and an empty list mean opposite things: every program against none.
    EXPECT_TRUE(aclTrustsApplication(entry, id));  // no list: everyone
    entry.applications = std::vector<TrustedApplication>{};
    EXPECT_FALSE(aclTrustsApplication(entry, id));  // empty list: nobody
    entry.applications->push_back({"/somewhere/else", Bytes{9}});
    entry.applications->push_back({"/other/path", id});
    EXPECT_TRUE(aclTrustsApplication(entry, id));
    // Identity data must match in full; a prefix of it is not trusted, and the paths stored beside
    // it play no part.
    EXPECT_FALSE(aclTrustsApplication(entry, Bytes{1, 2}));
}

TEST(KeyRecordPathsTest, IdentitiesDirectoryIsCreatedUnderHome) {
    testing_support::TemporaryHome temporaryHome("key-paths");
    const fs::path& home = temporaryHome.path();
    QMSSHPrivateKey key;
    // Asking a key record for its path creates the identities directory under the temporary home
    // as a side effect, as the next check shows.
    EXPECT_EQ(key.absolutePath(), (home / ".ssh/identities").string());
    EXPECT_TRUE(fs::is_directory(home / ".ssh/identities"));
    key.setKey_name("id_rsa (1)");
    EXPECT_EQ(key.absolutePath(), (home / ".ssh/identities/id_rsa (1)").string());
    EXPECT_EQ(QMSSHPrivateKey::importedKeyDir(), (home / ".ssh/identities").string());

    // A key record with no key ID still yields a helper whose path and name come from the record;
    // its key ID stays empty.
    auto helper = QMSSHAuthHelper::initWithPrivateKey(&key, std::nullopt);
    ASSERT_TRUE(helper);
    EXPECT_EQ(helper->keyPath(), key.absolutePath());
    EXPECT_EQ(helper->keyName(), "id_rsa (1)");
    EXPECT_FALSE(helper->keyID());
}

// Runs every AuthHelperTest once per backend, with the test names ending in File or SecretService.
INSTANTIATE_TEST_SUITE_P(Backends, AuthHelperTest, testing::Values("file", "secret-service"),
                         testing_support::backendName);

}  // namespace
}  // namespace moletrail
