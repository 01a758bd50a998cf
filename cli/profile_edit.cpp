// moletrail profile edit PROFILE [--host ...] ...: the fields 'profile add'
// sets, changed in place. The profile keeps its id, its place in the list
// and its stored secret: a password is kept by server, port and user, so
// it moves to the new ones within the edit. The recorded host key goes
// when ssh's known-hosts file would expect another server.
#include "cli/profile_edit.h"

#include <iostream>

#include "cli/agent_control.h"
#include "cli/cli_error.h"
#include "cli/profile_options.h"
#include "cli/stored_lists.h"
#include "credentials/profile_secret.h"
#include "handover/text_encodings.h"
#include "platform/model/utf8.h"
#include "profiles/host_keys.h"
#include "profiles/ssh_tunnel.h"

namespace moletrail::cli {

namespace {

std::unique_ptr<QMProxy> sameProfile(const QMProxy& profile) {
    return QMProxy::initWithDictionary(profile.dictionaryValue());
}

// What an edit did, for the lines it prints.
struct Edit {
    std::unique_ptr<QMProxy> before, after;
    bool stillUsed = false;  // another profile uses the old password's entry
    std::optional<SecretChange> moved;
};

// The password of a password profile whose server, port or user changes is
// copied to the new entry before the profile is saved: when that fails,
// nothing is saved and the old entry is untouched.
void movePassword(Edit& edit) {
    if (secretKindOf(*edit.before) != SecretKind::kPassword ||
        secretKindOf(*edit.after) != SecretKind::kPassword ||
        sameSecretEntry(*edit.before, *edit.after)) {
        return;
    }
    SecretChange moved =
        copySecretTo(*edit.before, *edit.after, askpassProgram(), defaultKeychain());
    if (!moved && moved.status != KeychainStatus::kItemNotFound &&
        moved.status != KeychainStatus::kDuplicateItem) {
        throw CliError("the stored password could not be moved to " +
                       visibleText(tunnelDestination(*edit.after)) + " in " + moved.place + ": " +
                       moved.problem + "; nothing was changed");
    }
    edit.moved = std::move(moved);
}

Edit editProfile(const std::string& reference, const ProfileOptions& o,
                 const ProfileChanges& changes) {
    Edit edit;
    bool copied = false;
    try {
        updateStore([&] {
            FoundProfile found = findProfile(reference);
            QMProxy& profile = found.profile();
            edit.before = sameProfile(profile);
            if (const auto problem = applyProfileChanges(profile, changes)) {
                throw CliError(problem->message);
            }
            if (!sameKnownHost(*edit.before, profile)) profile.setFingerprint(std::nullopt);
            const std::string id = fieldText(profile.proxy_id());
            if (o.given("--name")) {
                auto names = loadProfileNames();
                if (o.name.empty()) {
                    names.erase(id);
                } else {
                    requireProfileName(o.name, found.all, names, id);
                    names[id] = o.name;
                }
                saveProfileNames(names);
            }
            auto tunnels = loadTunnelOptions();
            const TunnelOptions options = o.tunnelChanges(tunnels[id]);
            if (const auto problem = storedTunnelProblem(profile, options)) {
                throw CliError(*problem);
            }
            if (options != tunnels[id]) {
                tunnels[id] = options;
                saveTunnelOptions(tunnels);
            }
            if (changes.key) placeKeyCopy(profile);
            edit.after = sameProfile(profile);
            movePassword(edit);
            copied = edit.moved && *edit.moved;
            for (std::size_t i = 0; i < found.all.size(); ++i) {
                if (i != found.index && sameSecretEntry(*found.all[i], *edit.before)) {
                    edit.stillUsed = true;
                }
            }
            saveProfiles(found.all);
        });
    } catch (const CliError&) {
        // The profile was not saved: the copy made for it goes again.
        if (copied) deleteSecretOf(*edit.after, defaultKeychain());
        throw;
    }
    return edit;
}

void edit(const std::string& reference, const ProfileOptions& o) {
    const ProfileChanges changes = o.changes();
    const bool nothing = !changes.host && !changes.port && !changes.user && !changes.auth &&
                         !changes.key && !changes.proxy && !changes.proxyHost &&
                         !changes.proxyPort && !changes.proxyUser && !changes.proxyPassword &&
                         !changes.share && !o.given("--name") && !o.changesTunnel();
    if (nothing) throw CliError("nothing to change: give the fields to set (see --help)", 2);
    const Edit edit = editProfile(reference, o, changes);
    std::cout << "edited " << visibleText(fieldText(edit.after->proxy_id())) << ": "
              << visibleText(tunnelDestination(*edit.after)) << '\n';
    const std::string oldKey = fieldText(edit.before->fingerprint());
    if (!oldKey.empty() && fieldText(edit.after->fingerprint()).empty()) {
        std::cout << "the recorded host key " << visibleText(oldKey)
                  << " was another server's (host or port changed); the next connection "
                     "records this one's\n";
    }
    std::string failure;
    if (edit.moved && edit.moved->status == KeychainStatus::kDuplicateItem) {
        std::cout << "the password stored for " << visibleText(tunnelDestination(*edit.after))
                  << " already is kept\n";
    } else if (edit.moved && *edit.moved) {
        std::cout << "its password moved to " << visibleText(tunnelDestination(*edit.after))
                  << '\n';
    }
    // The old entry goes once the password is in the new one, unless
    // another profile still uses it.
    if (edit.moved && edit.moved->status != KeychainStatus::kItemNotFound && !edit.stillUsed) {
        const SecretChange deleted = deleteSecretOf(*edit.before, defaultKeychain());
        if (!deleted && deleted.status != KeychainStatus::kItemNotFound) {
            failure = "the profile is edited, but the password of " +
                      visibleText(tunnelDestination(*edit.before)) + " could not be deleted from " +
                      deleted.place + ": " + deleted.problem;
        }
    }
    // A running main application connects the profile's tunnel, when it
    // has one up, with the new settings.
    tellAgent("use");
    if (!failure.empty()) throw CliError(failure);
}

}  // namespace

void addProfileEditCommand(CLI::App& profile) {
    static std::string reference;
    static ProfileOptions o;
    auto* command = profile.add_subcommand(
        "edit",
        "Change a profile's fields; it keeps its id and its stored password, which moves with "
        "the server, port and user");
    command->add_option("profile", reference, "name, id or index")->required();
    o.addTo(*command, true);
    command->callback([] { edit(reference, o); });
}

}  // namespace moletrail::cli
