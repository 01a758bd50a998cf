// Test support: the keychain backends under test, and a keychain that
// records the calls made through it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/file_keychain.h"
#include "platform/keychain/keychain.h"
#include "platform/model/uuid.h"

namespace moletrail::testing_support {

// "file" or "secret-service". Each test gets a fresh file keychain; the
// Secret Service is the private GNOME Keyring of scripts/with-test-services,
// or its KeePassXC when MOLETRAIL_TEST_SECRET_SERVICE is "keepassxc" (ctest
// runs the suite a second time so), and each test names its items with new
// identifiers.
inline std::unique_ptr<Keychain> openBackend(const std::string& backend,
                                             const std::filesystem::path& scratch) {
    if (backend == "file")
        return std::make_unique<FileKeychain>((scratch / "keychain.plist").string());
    const char* provider = std::getenv("MOLETRAIL_TEST_SECRET_SERVICE");
    if (provider && std::string_view(provider) == "keepassxc") {
        const char* bus = std::getenv("MOLETRAIL_TEST_KEEPASSXC_BUS");
        if (!bus) return nullptr;
        // A KeePassXC that ended or hung in an earlier test is started again
        // here, so that it fails that test alone (see scripts/test-keepassxc).
        const char* check = std::getenv("MOLETRAIL_TEST_KEEPASSXC_CHECK");
        if (check && std::system(check) != 0) return nullptr;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);  // the key probe inherits it too
    }
    return openKeychain(std::string_view("secret-service"));
}

class RecordingKeychain : public Keychain {
  public:
    explicit RecordingKeychain(Keychain& inner) : inner_(inner) {}

    int calls = 0;
    std::vector<std::pair<ItemAttribute, std::string>> attributeWrites;
    std::vector<KeychainStatus> attributeStatuses;  // what the keychain answered to each
    std::vector<std::string> addedSecrets;
    // A status that every deleteItem answers instead of deleting, with its reason.
    std::optional<std::pair<KeychainStatus, std::string>> failDeletes;

    std::string name() const override { return inner_.name(); }

  protected:
    KeychainResult<ItemReference> doFind(const ItemQuery& query) override {
        ++calls;
        return passOn(inner_.find(query));
    }
    KeychainResult<ItemReference> doAdd(const ItemQuery& query,
                                        std::span<const std::uint8_t> secret) override {
        ++calls;
        addedSecrets.emplace_back(secret.begin(), secret.end());
        return passOn(inner_.add(query, secret));
    }
    KeychainResult<SecureBytes> doReadData(const ItemReference& item) override {
        ++calls;
        return passOn(inner_.readData(item));
    }
    KeychainStatus doModifyData(const ItemReference& item,
                                std::span<const std::uint8_t> secret) override {
        ++calls;
        return passOn(inner_.modifyData(item, secret));
    }
    KeychainStatus doModifyAttribute(const ItemReference& item, ItemAttribute attribute,
                                     std::string_view value) override {
        ++calls;
        attributeWrites.emplace_back(attribute, std::string(value));
        attributeStatuses.push_back(passOn(inner_.modifyAttribute(item, attribute, value)));
        return attributeStatuses.back();
    }
    KeychainStatus doDeleteItem(const ItemReference& item) override {
        ++calls;
        if (failDeletes) {
            setProblem(failDeletes->second);
            return failDeletes->first;
        }
        return passOn(inner_.deleteItem(item));
    }
    KeychainResult<Access> doCopyAccess(const ItemReference& item) override {
        ++calls;
        return passOn(inner_.copyAccess(item));
    }
    KeychainStatus doSetAccess(const ItemReference& item, const Access& access) override {
        ++calls;
        return passOn(inner_.setAccess(item, access));
    }

  private:
    template <class T>
    T passOn(T answer) {
        setProblem(inner_.lastProblem());
        return answer;
    }

    Keychain& inner_;
};

// A parameterised test over both backends ("file", "secret-service"), with a
// scratch directory, the keychain and a recorder in front of it. Without a
// Secret Service the test is skipped, or fails under scripts/test, whose
// services promise one.
class BackendTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        scratch_ = std::filesystem::temp_directory_path() / ("keychain-test-" + newUUIDString());
        std::filesystem::create_directories(scratch_);
        keychain_ = openBackend(GetParam(), scratch_);
        if (!keychain_) {
            if (std::getenv("MOLETRAIL_TEST_SERVICES")) FAIL() << "no Secret Service answers";
            GTEST_SKIP() << "no Secret Service: run the tests through scripts/test";
        }
        recorder_ = std::make_unique<RecordingKeychain>(*keychain_);
    }
    void TearDown() override { std::filesystem::remove_all(scratch_); }

    std::filesystem::path scratch_;
    std::unique_ptr<Keychain> keychain_;
    std::unique_ptr<RecordingKeychain> recorder_;
};

inline std::string backendName(const ::testing::TestParamInfo<std::string>& info) {
    return info.param == "file" ? "File" : "SecretService";
}

}  // namespace moletrail::testing_support
