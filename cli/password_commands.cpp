// moletrail password set|delete: the profile service stores and deletes the secret.
#include <iostream>

#include "cli/cli_error.h"
#include "cli/commands.h"
#include "cli/secret_input.h"
#include "cli/service_calls.h"

namespace moletrail::cli {

namespace {

SecretOwner ownerOf(bool jump, bool server) {
    if (jump && server) throw CliError("--jump and --server name different secrets: give one");
    if (jump) return SecretOwner::kJumpHost;
    return server ? SecretOwner::kServer : SecretOwner::kProfile;
}

}  // namespace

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
    set->callback([] {
        report(profileService().storeSecret(setReference, ownerOf(jump, server), readSecret));
    });
    static std::string deleteReference;
    auto* remove = password->add_subcommand("delete", "Delete the stored secret");
    static bool deleteJump = false;
    remove->add_option("profile", deleteReference,
                       "name, id or index (default: the profile in use)");
    remove->add_flag("--jump", deleteJump,
                     "Delete the password of the profile's jump host instead");
    static bool deleteServer = false;
    remove->add_flag("--server", deleteServer, "Delete the server's password of a key profile");
    remove->callback([] {
        report(profileService().deleteSecret(deleteReference, ownerOf(deleteJump, deleteServer)));
    });
}

}  // namespace moletrail::cli
