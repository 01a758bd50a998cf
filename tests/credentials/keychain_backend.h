// Test support: the keychain backends under test, and a keychain that
// records the calls made through it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_keychain.h"
#include "platform/keychain.h"
#include "platform/uuid.h"

namespace moletrail::testing_support {

// "file" or "secret-service". Each test gets a fresh file keychain; the
// Secret Service is the private one of scripts/with-test-services, and each
// test names its items with new identifiers.
inline std::unique_ptr<Keychain> openBackend(const std::string& backend,
                                             const std::filesystem::path& scratch) {
    if (backend == "file")
        return std::make_unique<FileKeychain>((scratch / "keychain.plist").string());
    return openKeychain(std::string_view("secret-service"));
}

class RecordingKeychain : public Keychain {
  public:
    explicit RecordingKeychain(Keychain& inner) : inner_(inner) {}

    int calls = 0;
    std::vector<std::pair<ItemAttribute, std::string>> attributeWrites;
    std::vector<std::string> addedSecrets;

    std::string name() const override { return inner_.name(); }
    KeychainResult<ItemReference> find(const ItemQuery& query) override {
        ++calls;
        return inner_.find(query);
    }
    KeychainResult<ItemReference> add(const ItemQuery& query,
                                      std::span<const std::uint8_t> secret) override {
        ++calls;
        addedSecrets.emplace_back(secret.begin(), secret.end());
        return inner_.add(query, secret);
    }
    KeychainResult<SecureBytes> readData(const ItemReference& item) override {
        ++calls;
        return inner_.readData(item);
    }
    KeychainStatus modifyData(const ItemReference& item,
                              std::span<const std::uint8_t> secret) override {
        ++calls;
        return inner_.modifyData(item, secret);
    }
    KeychainStatus modifyAttribute(const ItemReference& item, ItemAttribute attribute,
                                   std::string_view value) override {
        ++calls;
        attributeWrites.emplace_back(attribute, std::string(value));
        return inner_.modifyAttribute(item, attribute, value);
    }
    KeychainStatus deleteItem(const ItemReference& item) override {
        ++calls;
        return inner_.deleteItem(item);
    }
    KeychainResult<Access> copyAccess(const ItemReference& item) override {
        ++calls;
        return inner_.copyAccess(item);
    }
    KeychainStatus setAccess(const ItemReference& item, const Access& access) override {
        ++calls;
        return inner_.setAccess(item, access);
    }

  private:
    Keychain& inner_;
};

}  // namespace moletrail::testing_support
