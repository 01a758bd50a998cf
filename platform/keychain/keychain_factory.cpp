// Chooses the keychain backend.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/keychain/file_keychain.h"
#include "platform/keychain/keychain.h"
#include "platform/system/log.h"
#include "platform/system/module_path.h"

namespace moletrail {

namespace {

// Stands in when the chosen keychain cannot be reached: every call fails
// with kNotAvailable, so lookups read as "not found" and nothing is stored.
class UnavailableKeychain : public Keychain {
  public:
    std::string name() const override { return "unavailable"; }
    KeychainResult<ItemReference> find(const ItemQuery&) override { return fail<ItemReference>(); }
    KeychainResult<ItemReference> add(const ItemQuery&, std::span<const std::uint8_t>) override {
        return fail<ItemReference>();
    }
    KeychainResult<SecureBytes> readData(const ItemReference&) override {
        return fail<SecureBytes>();
    }
    KeychainStatus modifyData(const ItemReference&, std::span<const std::uint8_t>) override {
        return KeychainStatus::kNotAvailable;
    }
    KeychainStatus modifyAttribute(const ItemReference&, ItemAttribute, std::string_view) override {
        return KeychainStatus::kNotAvailable;
    }
    KeychainStatus deleteItem(const ItemReference&) override {
        return KeychainStatus::kNotAvailable;
    }
    KeychainResult<Access> copyAccess(const ItemReference&) override { return fail<Access>(); }
    KeychainStatus setAccess(const ItemReference&, const Access&) override {
        return KeychainStatus::kNotAvailable;
    }

  private:
    template <class T>
    static KeychainResult<T> fail() {
        return KeychainResult<T>::failure(KeychainStatus::kNotAvailable);
    }
};

// Loads the Secret Service module and connects; null when either fails. The
// module stays loaded: libsecret keeps a D-Bus worker thread running.
std::unique_ptr<Keychain> openSecretService() {
    const auto module = findModule("moletrail-secret-service.so");
    if (!module) {
        logLine("The Secret Service module is not installed");
        return nullptr;
    }
    void* handle = ::dlopen(module->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        logWarning(std::string("Cannot load the Secret Service module: ") + ::dlerror());
        return nullptr;
    }
    using Open = Keychain* (*)();
    auto open = reinterpret_cast<Open>(::dlsym(handle, "moletrail_open_secret_service"));
    return std::unique_ptr<Keychain>(open ? open() : nullptr);
}

}  // namespace

std::unique_ptr<Keychain> openKeychain(std::optional<std::string_view> setting) {
    if (!setting || setting->empty()) {
        if (auto service = openSecretService()) return service;
        return std::make_unique<FileKeychain>(FileKeychain::defaultPath());
    }
    if (*setting == "secret-service") {
        if (auto service = openSecretService()) return service;
        logError("The Secret Service does not answer on the session bus");
        return nullptr;
    }
    if (*setting == "file") return std::make_unique<FileKeychain>(FileKeychain::defaultPath());
    if (setting->starts_with("file:") && setting->size() > 5) {
        return std::make_unique<FileKeychain>(std::string(setting->substr(5)));
    }
    logError("MOLETRAIL_KEYCHAIN names no keychain: " + std::string(*setting) +
             " (use secret-service, file or file:PATH)");
    return nullptr;
}

bool isKeychainSetting(std::string_view setting) {
    return setting == "secret-service" || setting == "file" ||
           (setting.starts_with("file:") && setting.size() > 5);
}

bool isFileFallback(const Keychain& keychain) {
    const char* setting = std::getenv("MOLETRAIL_KEYCHAIN");
    return (!setting || !*setting) && keychain.name().starts_with("file:");
}

std::string fileFallbackWarning(const Keychain& keychain) {
    return "no Secret Service answered, so the secret is in " + keychain.name().substr(5) +
           ", which is not encrypted (readable by you only); start the desktop keyring (GNOME "
           "Keyring, KeePassXC, KWallet) and store it again with --keychain secret-service";
}

Keychain& defaultKeychain() {
    static const std::unique_ptr<Keychain> keychain = [] {
        const char* setting = std::getenv("MOLETRAIL_KEYCHAIN");
        std::unique_ptr<Keychain> chosen =
            openKeychain(setting ? std::optional<std::string_view>(setting) : std::nullopt);
        return chosen ? std::move(chosen) : std::make_unique<UnavailableKeychain>();
    }();
    return *keychain;
}

}  // namespace moletrail
