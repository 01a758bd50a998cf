#include "app/login_secrets.h"

#include <chrono>
#include <mutex>

#include "credentials/profile_secret.h"
#include "keys/key_encryption.h"
#include "platform/crypto/secure_buffer.h"
#include "platform/keychain/keychain.h"
#include "platform/prompt/password_dialog.h"
#include "platform/system/log.h"
#include "profiles/ssh_tunnel.h"

namespace moletrail::app {

namespace {

// How long a silent display may take to answer before no dialog counts.
constexpr std::chrono::milliseconds kDisplayBound{1000};

// Never destroyed, as the keychain: a worker may hold it when the program
// ends.
std::mutex& keychainInUse() {
    static std::mutex& inUse = *new std::mutex;
    return inUse;
}

// Why a login cannot be answered, when it cannot: the profile needs a
// secret, none that the server has not refused is stored, and no dialog can
// ask the person.
struct Unanswerable {
    SecretKind kind;
    bool storedRefused;
};
std::optional<Unanswerable> unanswerableSecret(const QMProxy& profile, const std::string& refused,
                                               bool canAsk) {
    const SecretKind kind = secretKindOf(profile);
    if (kind == SecretKind::kPassphrase &&
        !privateKeyIsEncrypted(profile.importedPrivateKeyPath())) {
        return std::nullopt;
    }
    if (canAsk) return std::nullopt;
    std::string stored = storedSecretOf(profile, defaultKeychain());
    const WipeOnExit wipeStored(stored);
    if (stored.empty()) return Unanswerable{kind, false};
    if (isRefusedSecret(refused, stored)) return Unanswerable{kind, true};
    return std::nullopt;
}

}  // namespace

LoginNeeds NeedsQuestion::answer() const {
    LoginNeeds needs;
    needs.refused = refused;
    needs.canAsk = dialogCanBeShown(terminal, kDisplayBound);
    const std::string destination = tunnelDestination(*profile);
    const std::lock_guard keychain(keychainInUse());
    // The jump host is asked first: its secret is needed as much.
    std::string asked = destination;
    auto missing = jump ? unanswerableSecret(*jump, refused, needs.canAsk) : std::nullopt;
    if (missing) {
        asked = tunnelDestination(*jump);
    } else {
        missing = unanswerableSecret(*profile, refused, needs.canAsk);
    }
    std::string option = asked != destination ? "--jump" : "";
    // A server that wanted the account's password after the key wants it
    // again.
    if (!missing && server) {
        missing = unanswerableSecret(*server, refused, needs.canAsk);
        option = "--server";
    }
    // A server that asked for a one-time code asks for one again: without a
    // way to ask, the attempt could only fail.
    if (!missing && !needs.canAsk && codeAsked) {
        needs.missing = {Reason::kNeedsCode, codeNeededMessage(destination)};
    } else if (missing) {
        // A refused stored secret is the server's answer, and stays so.
        needs.missing = {missing->storedRefused                     ? Reason::kAuthentication
                         : missing->kind == SecretKind::kPassphrase ? Reason::kNeedsPassphrase
                                                                    : Reason::kNeedsPassword,
                         secretNeededMessage(missing->kind, missing->storedRefused, asked, option)};
    }
    return needs;
}

void storeAcceptedSecret(const QMProxy& profile, SecretKind kind, std::string_view text) {
    const std::lock_guard inUse(keychainInUse());
    Keychain& keychain = defaultKeychain();
    if (isFileFallback(keychain)) logLine(fileFallbackWarning(keychain));
    const SecretChange stored = storeSecretOf(profile, text, askpassProgram(), keychain);
    if (stored) {
        logLine(std::string("The ") + secretKindName(kind) + " the server accepted is stored in " +
                stored.place);
    } else {
        logWarning(std::string("The ") + secretKindName(kind) + " could not be stored in " +
                   stored.place + ": " + stored.problem);
    }
}

}  // namespace moletrail::app
