#include "credentials/password_item.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "keychain_backend.h"

namespace moletrail {
namespace {

namespace fs = std::filesystem;
using testing_support::RecordingKeychain;

class PasswordItemTest : public testing_support::BackendTest {
  protected:
    void SetUp() override {
        BackendTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        service_ = "test.service." + newUUIDString();
        account_ = "account-" + newUUIDString();
    }
    // Stores raw bytes as an item's secret, bypassing the handle's encoding;
    // the keychain's answer.
    KeychainStatus storeRaw(const std::string& bytes) {
        auto item = GenericPasswordItem::addGenericPassword(service_, account_, "x", *keychain_);
        if (!item) return KeychainStatus::kFailed;
        return keychain_->modifyData(item->reference(), bytesOf(bytes));
    }
    std::optional<std::string> readBack() {
        auto item = GenericPasswordItem::findGenericPassword(service_, account_, *keychain_);
        return item ? item->readSecret() : std::nullopt;
    }

    std::string service_;
    std::string account_;
};

TEST_P(PasswordItemTest, GenericItemLifecycle) {
    EXPECT_FALSE(GenericPasswordItem::findGenericPassword(service_, account_, *keychain_));
    auto added =
        GenericPasswordItem::addGenericPassword(service_, account_, "pässword", *keychain_);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->service(), service_);
    EXPECT_EQ(added->account(), account_);
    EXPECT_FALSE(GenericPasswordItem::addGenericPassword(service_, account_, "again", *keychain_));

    auto found = GenericPasswordItem::findGenericPassword(service_, account_, *keychain_);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->readSecret(), "pässword");
    found->replaceSecret("new secret");
    EXPECT_EQ(added->readSecret(), "new secret");
    found->replaceSecret(std::nullopt);
    EXPECT_EQ(added->readSecret(), "new secret");

    EXPECT_TRUE(found->writeLabel("A label"));
    EXPECT_TRUE(found->writeComment("a comment"));
    EXPECT_TRUE(found->writeDescription("a description"));
    EXPECT_EQ(found->label(), "A label");
    EXPECT_EQ(found->comment(), "a comment");
    EXPECT_EQ(found->description(), "a description");
    EXPECT_EQ(found->readSecret(), "new secret");

    found->deleteFromKeychain();
    EXPECT_FALSE(GenericPasswordItem::findGenericPassword(service_, account_, *keychain_));
    EXPECT_FALSE(found->readSecret());
}

TEST_P(PasswordItemTest, InternetItemsMatchOnEveryIdentifyingValue) {
    const std::string server = "host-" + newUUIDString() + ".example";
    auto added = InternetPasswordItem::addInternetPassword(server, account_, "pw", std::nullopt,
                                                           2222, kProtocolSSH, *keychain_);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->path(), "");
    auto found = InternetPasswordItem::findInternetPassword(server, account_, "", 2222,
                                                            kProtocolSSH, *keychain_);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->readSecret(), "pw");
    EXPECT_FALSE(InternetPasswordItem::findInternetPassword(server, account_, std::nullopt, 22,
                                                            kProtocolSSH, *keychain_));
    EXPECT_FALSE(InternetPasswordItem::findInternetPassword(server, account_, "/p", 2222,
                                                            kProtocolSSH, *keychain_));
    EXPECT_FALSE(InternetPasswordItem::findInternetPassword(server, account_, std::nullopt, 2222,
                                                            fourCharCode("http"), *keychain_));
    EXPECT_FALSE(InternetPasswordItem::findInternetPassword(server, "other", std::nullopt, 2222,
                                                            kProtocolSSH, *keychain_));
    found->deleteFromKeychain();
}

TEST_P(PasswordItemTest, ReadLimitNulCutAndUtf8Check) {
    struct Case {
        const char* name;
        std::string stored;
        std::optional<std::string> expected;
    };
    const std::string euro = "\xe2\x82\xac";  // 3 bytes
    std::string cutInside(1021, 'a');
    cutInside += euro;  // bytes 1021..1023: the limit falls inside the character
    const Case cases[] = {
        {"exactly 1023 bytes", std::string(1023, 'x'), std::string(1023, 'x')},
        {"1500 bytes", std::string(1500, 'y'), std::string(1023, 'y')},
        {"cut inside a character", cutInside + "zzz", std::nullopt},
        {"NUL inside", std::string("abc\0def", 7), "abc"},
        {"not UTF-8", "ab\xff", std::nullopt},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        account_ = "account-" + newUUIDString();
        const KeychainStatus status = storeRaw(c.stored);
        if (GetParam() != "file" && std::string_view(c.name) == "not UTF-8") {
            // The Secret Service keeps text: such a secret is refused, never
            // stored changed (a provider may replace the byte), and the old
            // one stays.
            EXPECT_EQ(status, KeychainStatus::kFailed);
            EXPECT_EQ(readBack(), "x");
            continue;
        }
        ASSERT_EQ(status, KeychainStatus::kSuccess) << c.name;
        EXPECT_EQ(readBack(), c.expected) << c.name;
    }
}

TEST_P(PasswordItemTest, PreconditionsAreCheckedBeforeAnyKeychainCall) {
    Keychain& k = *recorder_;
    EXPECT_FALSE(GenericPasswordItem::findGenericPassword(service_, "", k));
    EXPECT_FALSE(GenericPasswordItem::findGenericPassword(service_, std::nullopt, k));
    EXPECT_FALSE(GenericPasswordItem::addGenericPassword("", account_, "s", k));
    EXPECT_FALSE(GenericPasswordItem::addGenericPassword(service_, account_, std::nullopt, k));
    EXPECT_FALSE(InternetPasswordItem::findInternetPassword("", account_, "", 22, kProtocolSSH, k));
    EXPECT_FALSE(InternetPasswordItem::findInternetPassword("h", "", "", 22, kProtocolSSH, k));
    EXPECT_FALSE(
        InternetPasswordItem::addInternetPassword("h", account_, "", "", 22, kProtocolSSH, k));
    EXPECT_EQ(recorder_->calls, 0);

    // An empty service is passed on; an empty generic secret is stored.
    EXPECT_FALSE(GenericPasswordItem::findGenericPassword("", account_, k));
    EXPECT_EQ(recorder_->calls, 1);
    auto empty = GenericPasswordItem::addGenericPassword(service_, account_, "", k);
    ASSERT_TRUE(empty);
    EXPECT_EQ(recorder_->addedSecrets.back(), "");
    EXPECT_EQ(empty->readSecret(), "");
    empty->deleteFromKeychain();
}

TEST_P(PasswordItemTest, AnotherProcessReadsWhatThisOneStored) {
    const std::string setting =
        GetParam() == "file" ? "file:" + (scratch_ / "keychain.plist").string() : "secret-service";
    ASSERT_TRUE(
        GenericPasswordItem::addGenericPassword(service_, account_, "shared secret", *keychain_));
    const std::string command = std::string(MOLETRAIL_KEYCHAIN_PROBE) + " '" + setting +
                                "' read '" + service_ + "' '" + account_ + "'";
    FILE* probe = ::popen(command.c_str(), "r");
    ASSERT_TRUE(probe);
    char buffer[256] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, probe);
    EXPECT_EQ(::pclose(probe), 0);
    EXPECT_EQ(std::string(buffer, n), "shared secret");
    const auto item = GenericPasswordItem::findGenericPassword(service_, account_, *keychain_);
    ASSERT_TRUE(item);
    item->deleteFromKeychain();
}

INSTANTIATE_TEST_SUITE_P(Backends, PasswordItemTest, testing::Values("file", "secret-service"),
                         testing_support::backendName);

}  // namespace
}  // namespace moletrail
