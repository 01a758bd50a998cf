// Chooses the keychain backend.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/keychain/file_keychain.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/secret_service_module.h"
#include "platform/system/log.h"
#include "platform/system/module_path.h"

namespace moletrail {

namespace {

constexpr const char* kNoSecretService =
    "no Secret Service answers on the session bus, and MOLETRAIL_KEYCHAIN=secret-service (or "
    "--keychain secret-service) allows no other keychain";

// Stands in when the chosen keychain cannot be reached: every call fails
// with kNotAvailable and says why, so nothing is read or stored.
class UnavailableKeychain : public Keychain {
  public:
    // The reason is kept for the object's lifetime and given again on every call.
    explicit UnavailableKeychain(std::string reason) : reason_(std::move(reason)) {}
    std::string name() const override { return "unavailable"; }

  protected:
    KeychainResult<ItemReference> doFind(const ItemQuery&) override {
        return fail<ItemReference>();
    }
    KeychainResult<ItemReference> doAdd(const ItemQuery&, std::span<const std::uint8_t>) override {
        return fail<ItemReference>();
    }
    KeychainResult<SecureBytes> doReadData(const ItemReference&) override {
        return fail<SecureBytes>();
    }
    KeychainStatus doModifyData(const ItemReference&, std::span<const std::uint8_t>) override {
        return fail();
    }
    KeychainStatus doModifyAttribute(const ItemReference&, ItemAttribute,
                                     std::string_view) override {
        return fail();
    }
    KeychainStatus doDeleteItem(const ItemReference&) override { return fail(); }
    KeychainResult<Access> doCopyAccess(const ItemReference&) override { return fail<Access>(); }
    KeychainStatus doSetAccess(const ItemReference&, const Access&) override { return fail(); }

  private:
    // Sets the problem before returning. kNotAvailable counts as a failure in remember(), so
    // lastProblem() then reads reason_ rather than the status text.
    KeychainStatus fail() {
        setProblem(reason_);
        return KeychainStatus::kNotAvailable;
    }
    template <class T>
    KeychainResult<T> fail() {
        return KeychainResult<T>::failure(fail());
    }

    std::string reason_;
};

// Loads the Secret Service module and connects; null when either fails. The
// module stays loaded: libsecret keeps a D-Bus worker thread running.
std::unique_ptr<Keychain> openSecretService() {
    std::string problem;
    // On failure, loadModule writes its reason into `problem`, and that reason goes to the log.
    const auto* module = loadModule<SecretServiceModule>(problem);
    if (!module) {
        logWarning("No Secret Service: " + problem);
        return nullptr;
    }
    return std::unique_ptr<Keychain>(module->open());
}

}  // namespace

// With no setting, or an empty one, this never returns null: it tries the Secret Service, then the
// file at the default path. "file:" with nothing after it is 5 characters long, so it is not a
// path and falls through to the error. "file:x" opens the file "x".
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

// Accepts the same forms as openKeychain. An empty string is not one of them, although
// openKeychain reads it as unset.
bool isKeychainSetting(std::string_view setting) {
    return setting == "secret-service" || setting == "file" ||
           (setting.starts_with("file:") && setting.size() > 5);
}

// Reads the environment again rather than remembering the choice; an empty variable counts as
// unset, as in openKeychain. A "file:" name therefore means the file was reached by falling back.
bool isFileFallback(const Keychain& keychain) {
    const char* setting = std::getenv("MOLETRAIL_KEYCHAIN");
    return (!setting || !*setting) && keychain.name().starts_with("file:");
}

std::string fileFallbackWarning(const Keychain& keychain) {
    // substr(5) drops the "file:" prefix. The caller must pass a keychain whose name begins with
    // it, as isFileFallback checks.
    return "no Secret Service answered, so the secret is in " + keychain.name().substr(5) +
           ", which is not encrypted (readable by you only); start the desktop keyring (GNOME "
           "Keyring, KeePassXC, KWallet) and store it again with 'moletrail password set': it "
           "moves there";
}

std::string keychainPlace(const Keychain& keychain) {
    const std::string name = keychain.name();
    if (name == "secret-service") return "the desktop keyring (Secret Service)";
    if (name.starts_with("file:")) return "the keychain file " + name.substr(5);
    return "no keychain";
}

std::unique_ptr<Keychain> keychainLeftBehind(const Keychain& chosen) {
    const char* setting = std::getenv("MOLETRAIL_KEYCHAIN");
    if ((setting && *setting) || chosen.name() != "secret-service") return nullptr;
    const std::string path = FileKeychain::defaultPath();
    std::error_code error;
    // The error_code overload does not throw; a path whose existence cannot be checked counts as
    // absent.
    if (!std::filesystem::exists(path, error)) return nullptr;
    return std::make_unique<FileKeychain>(path);
}

Keychain& defaultKeychain() {
    // Never destroyed: a worker thread of the main application may still
    // wait in it for a service that does not answer when the program ends.
    static Keychain* const keychain = []() -> std::unique_ptr<Keychain> {
        // The lambda runs once, on the first call; later calls return the same object.
        const char* setting = std::getenv("MOLETRAIL_KEYCHAIN");
        std::unique_ptr<Keychain> chosen =
            openKeychain(setting ? std::optional<std::string_view>(setting) : std::nullopt);
        if (chosen) return chosen;
        return std::make_unique<UnavailableKeychain>(
            setting && std::string_view(setting) == "secret-service"
                ? kNoSecretService
                : "MOLETRAIL_KEYCHAIN names no keychain (use secret-service, file or file:PATH)");
    }()
                                                  .release();
    return *keychain;
}

}  // namespace moletrail
