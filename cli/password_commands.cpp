// moletrail password set|delete: the profile service stores and deletes the secret.
#include <iostream>

#include "cli/cli_error.h"
#include "cli/commands.h"
#include "cli/secret_input.h"
#include "cli/service_calls.h"

namespace moletrail::cli {

namespace {

// Maps the two flags to the secret they name. Neither flag gives the profile's own secret, --jump
// gives the jump host's password, and --server gives the server password of a key profile. Both at
// once are refused, because each call handles a single secret.
SecretOwner ownerOf(bool jump, bool server) {
    if (jump && server) throw CliError("--jump and --server name different secrets: give one");
    if (jump) return SecretOwner::kJumpHost;
    return server ? SecretOwner::kServer : SecretOwner::kProfile;
}

// readSecret is passed uncalled, so the service decides whether and when the secret is read; the
// outcome goes to report.
void storeSecret(const Arguments& given) {
    report(profileService().storeSecret(given.text("profile"),
                                        ownerOf(given.given("--jump"), given.given("--server")),
                                        readSecret));
}

void deleteSecret(const Arguments& given) {
    report(profileService().deleteSecret(given.text("profile"),
                                         ownerOf(given.given("--jump"), given.given("--server"))));
}

}  // namespace

// set and delete take the same profile argument and the same pair of flags, so ownerOf resolves
// both commands alike; the profile argument is optional here.
std::vector<Command> passwordCommands() {
    const auto profile =
        argument("profile", "name, id or index (default: the profile in use)", "<profile>");
    return {
        group("password", "Store or delete the server password or key passphrase of a profile"),
        command("password set", "Store the secret, read from standard input or asked without echo",
                {profile, flag("--jump", "Store the password of the profile's jump host instead"),
                 flag("--server",
                      "Store the server's password of a key profile, for a server that wants it "
                      "after the key")},
                storeSecret),
        command("password delete", "Delete the stored secret",
                {profile, flag("--jump", "Delete the password of the profile's jump host instead"),
                 flag("--server", "Delete the server's password of a key profile")},
                deleteSecret),
    };
}

}  // namespace moletrail::cli
