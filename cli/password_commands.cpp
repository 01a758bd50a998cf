// moletrail password set|delete
#include <iostream>

#include "cli/agent_control.h"
#include "cli/cli_error.h"
#include "cli/commands.h"
#include "cli/input_checks.h"
#include "cli/secret_input.h"
#include "cli/stored_lists.h"
#include "credentials/password_helper.h"
#include "credentials/qm_ssh_auth_helper.h"
#include "handover/text_encodings.h"
#include "profiles/ssh_tunnel.h"

namespace moletrail::cli {

namespace {

bool keyProfile(const QMProxy& profile) {
    return integerValue(profile.auth_method()) == 1;
}

std::unique_ptr<QMSSHAuthHelper> serverCredential(const QMProxy& profile) {
    auto credential = QMSSHAuthHelper::initWithServer(
        fieldText(profile.ssh_host()), integerValue(profile.ssh_port()),
        fieldText(profile.ssh_user()), askpassProgram());
    if (!credential) throw CliError("the profile has no server or user");
    return credential;
}

void setSecret(const std::string& reference) {
    FoundProfile found = findProfile(reference);
    const QMProxy& profile = found.profile();
    const bool key = keyProfile(profile);
    std::string secret =
        readSecret(key ? "Passphrase for " + fieldText(profile.privatekey_path()) + ": "
                       : "Password for " + tunnelDestination(profile) + ": ");
    requireText(secret, key ? "the passphrase" : "the password");
    bool stored;
    if (key) {
        PasswordHelper::setPassphrase(secret, &profile);
        stored = PasswordHelper::passphraseForServer(&profile) == secret;
    } else {
        if (secret.empty()) throw CliError("an empty password is not stored");
        auto credential = serverCredential(profile);
        credential->setPassword(secret);
        stored = credential->password() == secret;
        // The item's access list must name askpass-helper too: a write the
        // keychain refused is not a success (true at once when it is there).
        if (stored && !credential->addAskPassToKeychainACL()) {
            throw CliError("the password is stored in " + defaultKeychain().name() +
                           ", but askpass-helper could not be added to its access list; "
                           "'moletrail -v password set' shows the keychain's messages");
        }
    }
    if (!stored)
        throw CliError("the keychain " + defaultKeychain().name() +
                       " did not store the secret; 'moletrail -v password set' shows its messages");
    std::cout << (key ? "passphrase" : "password") << " stored for " << tunnelDestination(profile)
              << " in " << defaultKeychain().name() << '\n';
    if (isFileFallback(defaultKeychain())) {
        std::cerr << "moletrail: " << fileFallbackWarning(defaultKeychain()) << '\n';
    }
    // A running main application that waits for this secret tries again.
    std::string problem;
    if (!requestAgent("secret", problem) && problem != "absent") {
        std::cerr << "moletrail: the main application was not told: " << problem << '\n';
    }
}

void deleteSecret(const std::string& reference) {
    FoundProfile found = findProfile(reference);
    const QMProxy& profile = found.profile();
    bool deleted;
    if (keyProfile(profile)) {
        deleted = PasswordHelper::deletePassphraseForServer(&profile);
    } else {
        auto credential = serverCredential(profile);
        deleted = credential->password().has_value();
        credential->deleteCredential();
    }
    std::cout << (deleted ? "deleted the stored secret of " : "nothing was stored for ")
              << tunnelDestination(profile) << '\n';
}

}  // namespace

void addPasswordCommands(CLI::App& app) {
    auto* password = app.add_subcommand(
        "password", "Store or delete the server password or key passphrase of a profile");
    password->require_subcommand(1);
    static std::string setReference;
    auto* set = password->add_subcommand(
        "set", "Store the secret, read from standard input or asked without echo");
    set->add_option("profile", setReference,
                    "name, id or index (default: the profile in use)");
    set->callback([] { setSecret(setReference); });
    static std::string deleteReference;
    auto* remove = password->add_subcommand("delete", "Delete the stored secret");
    remove->add_option("profile", deleteReference,
                       "name, id or index (default: the profile in use)");
    remove->callback([] { deleteSecret(deleteReference); });
}

}  // namespace moletrail::cli
