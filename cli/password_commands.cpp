// moletrail password set|delete
#include <iostream>

#include "cli/agent_control.h"
#include "cli/cli_error.h"
#include "cli/commands.h"
#include "cli/input_checks.h"
#include "cli/profile_secret_store.h"
#include "cli/secret_input.h"
#include "cli/stored_lists.h"
#include "credentials/profile_secret.h"
#include "credentials/refused_secrets.h"
#include "handover/text_encodings.h"
#include "profiles/jump_host.h"
#include "profiles/ssh_tunnel.h"

namespace moletrail::cli {

namespace {

bool keyProfile(const QMProxy& profile) {
    return integerValue(profile.auth_method()) == 1;
}

// The profile's jump host as a profile of its own (profiles/jump_host).
// Throws when it has none, or is a key profile's (its jump host takes the
// same key, whose passphrase is the profile's own secret).
std::unique_ptr<QMProxy> jumpOf(const QMProxy& profile) {
    auto jump = jumpProfileOf(profile, storedTunnelOptions(fieldText(profile.proxy_id())));
    if (!jump) throw CliError("the profile has no jump host (see 'profile edit --jump')");
    if (keyProfile(*jump)) {
        throw CliError(
            "the jump host of a key profile takes the same key: its passphrase is the profile's "
            "own secret (without --jump)");
    }
    return jump;
}

// The profile whose secret a command names: the jump host's (--jump), the
// server's password of a key profile (--server), or the profile's own.
// `owned` keeps a profile made for it.
const QMProxy& secretOwner(FoundProfile& found, bool jump, bool server,
                           std::unique_ptr<QMProxy>& owned) {
    if (jump && server) throw CliError("--jump and --server name different secrets: give one");
    if (jump) owned = jumpOf(found.profile());
    if (server && keyProfile(found.profile())) {
        owned = serverPasswordProfileOf(found.profile());
        if (!owned) throw CliError("the profile has no server or user");
    }
    return owned ? *owned : found.profile();
}

void setSecret(const std::string& reference, bool jump, bool server) {
    FoundProfile found = findProfile(reference);
    std::unique_ptr<QMProxy> owned;
    const QMProxy& profile = secretOwner(found, jump, server, owned);
    const bool key = keyProfile(profile);
    std::string secret =
        readSecret(key ? "Passphrase for " + fieldText(profile.privatekey_path()) + ": "
                       : "Password for " + tunnelDestination(profile) + ": ");
    const WipeOnExit wipeSecret(secret);
    storeProfileSecret(profile, secret, std::cout, fieldText(found.profile().proxy_id()));
}

void deleteSecret(const std::string& reference, bool jump, bool server) {
    FoundProfile found = findProfile(reference);
    std::unique_ptr<QMProxy> owned;
    const QMProxy& profile = secretOwner(found, jump, server, owned);
    const SecretChange deleted = deleteSecretOf(profile, defaultKeychain());
    if (deleted.status == KeychainStatus::kItemNotFound) {
        std::cout << "nothing was stored for " << tunnelDestination(profile) << '\n';
    } else if (!deleted) {
        throw CliError("the stored secret of " + tunnelDestination(profile) +
                       " could not be deleted from " + deleted.place + ": " + deleted.problem);
    } else {
        std::cout << "deleted the stored secret of " << tunnelDestination(profile) << " from "
                  << deleted.place << '\n';
    }
}

}  // namespace

void storeProfileSecret(const QMProxy& profile, std::string& secret, std::ostream& out,
                        const std::string& tunnelProfileId) {
    const bool key = keyProfile(profile);
    const char* what = key ? "passphrase" : "password";
    requireText(secret, key ? "the passphrase" : "the password");
    if (secret.empty()) throw CliError(std::string("an empty ") + what + " is not stored");
    if (!key && (fieldText(profile.ssh_host()).empty() || fieldText(profile.ssh_user()).empty())) {
        throw CliError("the profile has no server or user");
    }
    Keychain& keychain = defaultKeychain();
    const SecretChange stored = storeSecretOf(profile, secret, askpassProgram(), keychain);
    if (!stored) {
        const bool noKeychain = keychain.name() == "unavailable";
        throw CliError(std::string("the ") + what + " for " + tunnelDestination(profile) +
                       " was not stored" + (noKeychain ? "" : " in " + stored.place) + ": " +
                       stored.problem);
    }
    out << what << " stored for " << tunnelDestination(profile) << " in " << stored.place << '\n';
    if (isFileFallback(keychain))
        std::cerr << "moletrail: " << fileFallbackWarning(keychain) << '\n';
    // Storing a secret the server refused says it is right again (an account
    // unlocked, a password reset at the server): it may be sent once more.
    if (!liftRefusal(tunnelProfileId, secret)) {
        std::cerr << "moletrail: the record of the server's refusal of this " << what
                  << " could not be cleared; it is not sent again until logout\n";
    }
    // A running main application that waits for this secret tries again.
    tellAgent("secret");
}

void addPasswordCommands(CLI::App& app) {
    auto* password = app.add_subcommand(
        "password", "Store or delete the server password or key passphrase of a profile");
    password->require_subcommand(1);
    static std::string setReference;
    static bool jump = false;
    auto* set = password->add_subcommand(
        "set", "Store the secret, read from standard input or asked without echo");
    set->add_option("profile", setReference, "name, id or index (default: the profile in use)");
    set->add_flag("--jump", jump, "Store the password of the profile's jump host instead");
    static bool server = false;
    set->add_flag("--server", server,
                  "Store the server's password of a key profile, for a server that wants it "
                  "after the key");
    set->callback([] { setSecret(setReference, jump, server); });
    static std::string deleteReference;
    auto* remove = password->add_subcommand("delete", "Delete the stored secret");
    static bool deleteJump = false;
    remove->add_option("profile", deleteReference,
                       "name, id or index (default: the profile in use)");
    remove->add_flag("--jump", deleteJump,
                     "Delete the password of the profile's jump host instead");
    static bool deleteServer = false;
    remove->add_flag("--server", deleteServer, "Delete the server's password of a key profile");
    remove->callback([] { deleteSecret(deleteReference, deleteJump, deleteServer); });
}

}  // namespace moletrail::cli
