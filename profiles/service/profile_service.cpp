/*
 * Carries out each profile change made from the front end or the profile window. Checks come
 * first; then one updateStore call loads, changes and saves the profile list and the name and
 * tunnel maps; then come the keychain work and a message to a running main application through
 * tell_. A password entry is tied to a server's host, user and port, and a key to its path, so
 * edit and remove compare against the other stored profiles before they move or delete an entry.
 * storeSecret and deleteSecret find the secret's owner through secretHolder and do not go through
 * updateStore. Each outcome gathers lines, warnings and a failure for a part that failed after the
 * saved change.
 */
#include "profiles/service/profile_service.h"

#include <algorithm>
#include <cstdlib>

#include "credentials/profile_secret.h"
#include "credentials/refused_secrets.h"
#include "handover/text_encodings.h"
#include "platform/crypto/secure_buffer.h"
#include "platform/model/utf8.h"
#include "platform/system/files.h"
#include "profiles/host_keys.h"
#include "profiles/jump_host.h"
#include "profiles/service/key_choice.h"
#include "profiles/service/stored_lists.h"
#include "profiles/ssh_tunnel.h"

namespace moletrail {

namespace {

// Only auth_method 1 is a key profile; every other value is treated as a password profile
// throughout this file.
bool keyProfile(const QMProxy& profile) {
    return integerValue(profile.auth_method()) == 1;
}

// The problem found becomes a ProfileError that carries its message and field.
void requireTunnel(const QMProxy& profile, const TunnelOptions& tunnel) {
    if (const auto problem = storedTunnelProblem(profile, tunnel)) {
        throw ProfileError(problem->message, problem->field);
    }
}

// Builds a new profile from the dictionary form, so edit's before and after snapshots stay apart
// from the profile it changes in place.
std::unique_ptr<QMProxy> sameProfile(const QMProxy& profile) {
    return QMProxy::initWithDictionary(profile.dictionaryValue());
}

std::string destinationOf(const QMProxy& profile) {
    return visibleText(tunnelDestination(profile));
}

// What an edit did, for the lines it gives.
struct EditedProfile {
    // before: the profile as found, before any change; after: the profile as it is saved.
    std::unique_ptr<QMProxy> before, after;
    bool stillUsed = false;  // another profile uses the old password's entry
    // Set only when movePassword tried the copy and it succeeded, found no old entry, or met an
    // entry already at the new place.
    std::optional<SecretChange> moved;
};

// The password of a password profile whose server, port or user changes is
// copied to the new entry before the profile is saved: when that fails,
// nothing is saved and the old entry is untouched.
void movePassword(EditedProfile& edit) {
    // Nothing to move unless both sides are password profiles whose entries differ; an edit that
    // only renames or changes tunnel options leaves the password alone.
    if (secretKindOf(*edit.before) != SecretKind::kPassword ||
        secretKindOf(*edit.after) != SecretKind::kPassword ||
        sameSecretEntry(*edit.before, *edit.after)) {
        return;
    }
    SecretChange moved =
        copySecretTo(*edit.before, *edit.after, askpassProgram(), defaultKeychain());
    // No old entry (nothing to move) and an entry already at the new place are not failures. Both
    // are kept in `moved`, so that edit can report them; any other status throws, and the profile
    // is not saved.
    if (!moved && moved.status != KeychainStatus::kItemNotFound &&
        moved.status != KeychainStatus::kDuplicateItem) {
        throw ProfileError("the stored password could not be moved to " +
                           destinationOf(*edit.after) + " in " + moved.place + ": " +
                           moved.problem + "; nothing was changed");
    }
    edit.moved = std::move(moved);
}

// A password entry is the host, user and port as stored; another port is another server.
bool sameServer(const QMProxy& a, const QMProxy& b) {
    return fieldText(a.ssh_host()) == fieldText(b.ssh_host()) &&
           fieldText(a.ssh_user()) == fieldText(b.ssh_user()) &&
           integerValue(a.ssh_port()) == integerValue(b.ssh_port());
}

// Deletes what a removed profile alone used: its server password (and its
// jump host's), or its key's passphrase and imported copy. What another
// profile or its jump host (`remaining`) still uses stays. Gives what was
// deleted, for the person; `failure` says what could not be.
std::string forgetSecretsOf(const QMProxy& removed, const QMProxy* removedJump,
                            const std::vector<const QMProxy*>& remaining,
                            std::optional<std::string>& failure) {
    // Collects pieces such as " its passphrase," so that remove can print "removed p1 and its
    // passphrase, its key copy" once the last comma is dropped.
    std::string deleted;
    const auto forgetSecret = [&](const char* what, const QMProxy& owner) {
        const SecretChange change = deleteSecretOf(owner, defaultKeychain());
        if (change) {
            deleted += std::string(" its ") + what + ",";
        } else if (change.status != KeychainStatus::kItemNotFound) {
            failure = "the profile is removed, but its " + std::string(what) +
                      " could not be deleted from " + change.place + ": " + change.problem;
        }
    };
    if (keyProfile(removed)) {
        const auto usesKey = [&](const QMProxy* other) {
            // Profiles share a key only when their key paths are the same text.
            return fieldText(other->privatekey_path()) == fieldText(removed.privatekey_path());
        };
        if (removed.privatekey_path() &&
            std::none_of(remaining.begin(), remaining.end(), usesKey)) {
            forgetSecret("passphrase", removed);
            if (!removeFile(removed.importedPrivateKeyPath())) deleted += " its key copy,";
        }
    } else {
        const auto unused = [&](const QMProxy& server) {
            return std::none_of(remaining.begin(), remaining.end(), [&](const QMProxy* other) {
                // Only a remaining password profile at the same server keeps the password; a key
                // profile at that server does not.
                return !keyProfile(*other) && sameServer(*other, server);
            });
        };
        if (unused(removed)) forgetSecret("password", removed);
        // The jump host's password is deleted only when it is another server than the removed
        // profile itself, which was handled just above, and no remaining password profile uses it.
        if (removedJump && !sameServer(*removedJump, removed) && unused(*removedJump)) {
            forgetSecret("jump host's password", *removedJump);
        }
    }
    // Drops the trailing comma; an empty result means nothing was deleted.
    if (!deleted.empty()) deleted.pop_back();
    return deleted;
}

// The profile whose secret `owner` names: the jump host's, the server's
// password of a key profile, or the profile's own. `owned` keeps a profile
// made for it.
const QMProxy& secretHolder(FoundProfile& found, SecretOwner owner,
                            std::unique_ptr<QMProxy>& owned) {
    const QMProxy& profile = found.profile();
    if (owner == SecretOwner::kJumpHost) {
        // The jump profile is built from the stored tunnel options; `owned` keeps it alive for the
        // reference that is returned.
        owned = jumpProfileOf(profile, storedTunnelOptions(fieldText(profile.proxy_id())));
        if (!owned) throw ProfileError("the profile has no jump host (see 'profile edit --jump')");
        // Its jump host takes the same key, whose passphrase is the
        // profile's own secret.
        if (keyProfile(*owned)) {
            throw ProfileError(
                "the jump host of a key profile takes the same key: its passphrase is the "
                "profile's own secret (without --jump)");
        }
    }
    // kServer on a password profile falls through to the profile itself, whose own secret already
    // is the server password.
    if (owner == SecretOwner::kServer && keyProfile(profile)) {
        owned = serverPasswordProfileOf(profile);
        if (!owned) throw ProfileError("the profile has no server or user");
    }
    // The reference stays valid only while `found` and `owned` live, so callers keep both in
    // scope.
    return owned ? *owned : profile;
}

}  // namespace

ProfileService::ProfileService(Tell tell) : tell_(std::move(tell)) {}

void ProfileService::tell(const std::string& command, ProfileOutcome& outcome) const {
    // Without a Tell nothing is sent; a problem in telling only adds a warning and never undoes
    // the change.
    if (!tell_) return;
    if (const auto problem = tell_(command)) {
        outcome.warnings.push_back("the main application was not told: " + *problem);
    }
}

std::vector<ProfileEntry> ProfileService::list() const {
    auto profiles = loadProfiles();
    const auto names = loadProfileNames();
    const auto tunnels = loadTunnelOptions();
    // Past the end when none is in use.
    const std::int64_t inUse = QMProxy::hasActivatedServer()
                                   ? QMProxy::getActivatedServerIndex()
                                   : static_cast<std::int64_t>(profiles.size());
    std::vector<ProfileEntry> entries;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        ProfileEntry entry;
        const std::string id = fieldText(profiles[i]->proxy_id());
        // A profile with no stored name keeps an empty name; one with no tunnel entry keeps
        // default options.
        if (const auto name = names.find(id); name != names.end()) entry.name = name->second;
        if (const auto tunnel = tunnels.find(id); tunnel != tunnels.end()) {
            entry.tunnel = tunnel->second;
        }
        entry.inUse = static_cast<std::int64_t>(i) == inUse;
        // The id is read before the profile is moved into the entry.
        entry.profile = std::move(profiles[i]);
        entries.push_back(std::move(entry));
    }
    return entries;
}

ProfileOutcome ProfileService::add(ProfileChanges changes, const std::string& name,
                                   const TunnelOptions& tunnel,
                                   const std::string& serverPassword) const {
    // Without a user and $USER the profile names no user, and ssh logs in
    // as the local one.
    const char* user = std::getenv("USER");
    // $USER fills the user only when none was given and it is not empty.
    if (!changes.user && user && *user) changes.user = user;
    // Neither a key nor an auth method: password authentication.
    if (!changes.key && !changes.auth) changes.auth = "password";
    if (!serverPassword.empty() && !changes.key) {
        throw ProfileError("a server password besides the key is for a key profile");
    }
    auto profile = std::make_unique<QMProxy>();
    if (const auto problem = applyProfileChanges(*profile, changes)) {
        throw ProfileError(problem->message, problem->field);
    }
    // The name and tunnel are checked before the key copy is placed, so a refused name or tunnel
    // writes no key copy.
    if (!name.empty()) requireProfileName(name, loadProfiles(), loadProfileNames());
    requireTunnel(*profile, tunnel);
    // The key copy is placed before the store's lock is taken.
    if (changes.key) placeKeyCopy(*profile);
    ProfileOutcome outcome;
    // Read here because the lambda moves `profile` into the list, after which it is null.
    outcome.id = fieldText(profile->proxy_id());
    // Made before the save for the same reason: `profile` is gone once it is moved into the list.
    const auto server = serverPassword.empty() ? nullptr : serverPasswordProfileOf(*profile);
    updateStore([&] {
        // The global settings the check read may have changed meanwhile.
        requireTunnel(*profile, tunnel);
        auto profiles = loadProfiles();
        profiles.push_back(std::move(profile));
        if (!name.empty()) {
            auto names = loadProfileNames();
            // Checked again with the new profile already in the list; its own id is passed so that
            // it does not clash with itself.
            requireProfileName(name, profiles, names, outcome.id);  // again, inside the lock
            names[outcome.id] = name;
            saveProfileNames(names);
        }
        if (!tunnel.empty()) {
            auto tunnels = loadTunnelOptions();
            tunnels[outcome.id] = tunnel;
            saveTunnelOptions(tunnels);
        }
        // The profile list is saved last, after the name and tunnel maps.
        saveProfiles(profiles);
    });
    // From here on the profile is saved; a password that cannot be stored becomes `failure` and is
    // not thrown.
    if (serverPassword.empty()) return outcome;
    try {
        if (!server) throw ProfileError("the profile has no server or user");
        keepSecret(*server, serverPassword, outcome.id, outcome);
    } catch (const ProfileError& error) {
        outcome.failure = "the profile " + outcome.id + " is added, but its server's password " +
                          "is not: " + error.what() +
                          " (store it with 'moletrail password set --server')";
    }
    return outcome;
}

ProfileOutcome ProfileService::edit(const std::string& reference, const ProfileEdit& change) const {
    EditedProfile edit;
    // True only once movePassword made a new entry, so the catch below deletes just what this edit
    // created.
    bool copied = false;
    try {
        updateStore([&] {
            // Looked up inside the lock, so the index and list are those being saved.
            FoundProfile found = findProfile(reference);
            QMProxy& profile = found.profile();
            // The snapshot is taken before any field changes.
            edit.before = sameProfile(profile);
            if (const auto problem = applyProfileChanges(profile, change.fields)) {
                throw ProfileError(problem->message, problem->field);
            }
            // The recorded fingerprint is cleared when the host changed; this is reported after
            // the save.
            if (!sameKnownHost(*edit.before, profile)) profile.setFingerprint(std::nullopt);
            const std::string id = fieldText(profile.proxy_id());
            if (change.name) {
                auto names = loadProfileNames();
                // An empty name removes the profile's name; none given leaves it.
                if (change.name->empty()) {
                    names.erase(id);
                } else {
                    requireProfileName(*change.name, found.all, names, id);
                    names[id] = *change.name;
                }
                saveProfileNames(names);
            }
            auto tunnels = loadTunnelOptions();
            // change.tunnel gets the stored options (defaults when none, through operator[]) and
            // gives the new ones; without it the stored ones stand.
            const TunnelOptions options = change.tunnel ? change.tunnel(tunnels[id]) : tunnels[id];
            requireTunnel(profile, options);
            // The tunnel map is saved only when the options differ.
            if (options != tunnels[id]) {
                tunnels[id] = options;
                saveTunnelOptions(tunnels);
            }
            // A new key's copy is placed before the password move and the save.
            if (change.fields.key) placeKeyCopy(profile);
            edit.after = sameProfile(profile);
            // Runs inside the lock and may throw, which ends the edit before anything is saved.
            movePassword(edit);
            // Taken from the SecretChange's truth value: a missing or duplicate entry leaves
            // nothing of this edit's to undo.
            copied = edit.moved && *edit.moved;
            for (std::size_t i = 0; i < found.all.size(); ++i) {
                // Any other profile on the old entry keeps it from being deleted after the move.
                if (i != found.index && sameSecretEntry(*found.all[i], *edit.before)) {
                    edit.stillUsed = true;
                }
            }
            // found.all holds the edited profile at its old index with its old id.
            saveProfiles(found.all);
        });
    } catch (...) {
        // The profile was not saved: the copy made for it goes again.
        if (copied) deleteSecretOf(*edit.after, defaultKeychain());
        throw;
    }
    ProfileOutcome outcome;
    outcome.id = fieldText(edit.after->proxy_id());
    outcome.said.push_back("edited " + visibleText(outcome.id) + ": " + destinationOf(*edit.after));
    const std::string oldKey = fieldText(edit.before->fingerprint());
    // Only a fingerprint that was recorded and then cleared by this edit is reported.
    if (!oldKey.empty() && fieldText(edit.after->fingerprint()).empty()) {
        outcome.said.push_back("the recorded host key " + visibleText(oldKey) +
                               " was another server's (host or port changed); the next "
                               "connection records this one's");
    }
    // The new place already held a password; that one is kept.
    if (edit.moved && edit.moved->status == KeychainStatus::kDuplicateItem) {
        outcome.said.push_back("the password stored for " + destinationOf(*edit.after) +
                               " already is kept");
    } else if (edit.moved && *edit.moved) {
        outcome.said.push_back("its password moved to " + destinationOf(*edit.after));
    }
    // The old entry goes once the password is in the new one, unless
    // another profile still uses it.
    if (edit.moved && edit.moved->status != KeychainStatus::kItemNotFound && !edit.stillUsed) {
        const SecretChange deleted = deleteSecretOf(*edit.before, defaultKeychain());
        // The edit is saved by now, so a failed deletion is reported as `failure` and not thrown.
        if (!deleted && deleted.status != KeychainStatus::kItemNotFound) {
            outcome.failure = "the profile is edited, but the password of " +
                              destinationOf(*edit.before) + " could not be deleted from " +
                              deleted.place + ": " + deleted.problem;
        }
    }
    // A running main application connects the profile's tunnel, when it
    // has one up, with the new settings.
    tell("use", outcome);
    return outcome;
}

ProfileOutcome ProfileService::remove(const std::string& reference, bool keepSecrets,
                                      const std::string& next) const {
    ProfileOutcome outcome;
    std::unique_ptr<QMProxy> removed;
    std::vector<std::unique_ptr<QMProxy>> remaining;
    TunnelOptions removedTunnel;
    std::map<std::string, TunnelOptions> remainingTunnels;
    bool inUseChanged = false;
    std::string nextDestination;
    updateStore([&] {
        FoundProfile found = findProfile(reference);
        outcome.id = fieldText(found.profile().proxy_id());
        std::optional<std::size_t> nextIndex;
        if (!next.empty()) {
            // The next profile is found in the list before removal; its index is shifted below.
            nextIndex = findProfile(next).index;
            if (*nextIndex == found.index) {
                throw ProfileError("--use names the profile being removed");
            }
        }
        // The activation is read before the list changes, since the checks below compare old
        // indexes.
        const bool hadInUse = QMProxy::hasActivatedServer();
        const auto active = QMProxy::getActivatedServerIndex();
        removed = std::move(found.all[found.index]);
        found.all.erase(found.all.begin() + static_cast<std::ptrdiff_t>(found.index));
        // The shortened list is saved before the activation is updated.
        saveProfiles(found.all);
        // Positions after the removed profile move up by one.
        const auto after = [&](std::size_t index) {
            // E.g. removing index 1 of [a, b, c] with --use naming c at 2 makes c index 1.
            return static_cast<std::int32_t>(index > found.index ? index - 1 : index);
        };
        if (nextIndex) {
            QMProxy::setActivatedServer(after(*nextIndex));
            // Taken from the shortened list, at the shifted index.
            nextDestination =
                tunnelDestination(*found.all[static_cast<std::size_t>(after(*nextIndex))]);
            inUseChanged = true;
        } else if (found.all.empty()) {
            // The next profile added is in use, as on a first start.
            QMProxy::setActivatedServer(0);
            // Reported as a change only when a profile was in use before.
            inUseChanged = hadInUse;
        } else if (hadInUse && static_cast<std::int64_t>(found.index) == active) {
            // Never another server unasked: the next profile would slide
            // into the removed one's place.
            QMProxy::clearActivatedServer();
            inUseChanged = true;
        } else if (hadInUse && static_cast<std::int64_t>(found.index) < active) {
            // A profile after the removed one stays in use at one place lower; inUseChanged stays
            // false, since it is the same profile.
            QMProxy::setActivatedServer(static_cast<std::int32_t>(active - 1));
        }
        remaining = std::move(found.all);
        auto names = loadProfileNames();
        if (names.erase(outcome.id)) saveProfileNames(names);
        remainingTunnels = loadTunnelOptions();
        // Default options when the removed profile had none stored.
        removedTunnel = remainingTunnels[outcome.id];
        if (remainingTunnels.erase(outcome.id)) saveTunnelOptions(remainingTunnels);
    });
    // The secrets still in use: the other profiles' and their jump hosts'.
    std::vector<std::unique_ptr<QMProxy>> jumps;
    std::vector<const QMProxy*> users;
    // Every remaining profile, and each jump host built from its tunnel options, counts as a user
    // of secrets.
    for (const auto& other : remaining) {
        users.push_back(other.get());
        const auto tunnel = remainingTunnels.find(fieldText(other->proxy_id()));
        if (tunnel == remainingTunnels.end()) continue;
        if (auto jump = jumpProfileOf(*other, tunnel->second)) {
            users.push_back(jump.get());
            // `jumps` owns the jump profiles so that the pointers in `users` stay valid.
            jumps.push_back(std::move(jump));
        }
    }
    const auto removedJump = jumpProfileOf(*removed, removedTunnel);
    const std::string deleted =
        keepSecrets ? "" : forgetSecretsOf(*removed, removedJump.get(), users, outcome.failure);
    outcome.said.push_back("removed " + outcome.id + (deleted.empty() ? "" : " and" + deleted));
    // An empty destination after a change means the activation was cleared or the list emptied.
    if (inUseChanged && nextDestination.empty()) {
        outcome.said.push_back("no profile is in use now; choose one with 'moletrail profile use'");
    } else if (inUseChanged) {
        outcome.said.push_back("using " + nextDestination);
    }
    // A running main application ends the removed profile's tunnel.
    tell("use", outcome);
    return outcome;
}

ProfileOutcome ProfileService::rename(const std::string& reference, const std::string& name) const {
    ProfileOutcome outcome;
    std::string target;
    updateStore([&] {
        FoundProfile found = findProfile(reference);
        outcome.id = fieldText(found.profile().proxy_id());
        auto names = loadProfileNames();
        // An empty name removes the profile's name.
        if (name.empty()) {
            names.erase(outcome.id);
        } else {
            // The profile's own id is passed so that keeping its present name is not a clash.
            requireProfileName(name, found.all, names, outcome.id);
            names[outcome.id] = name;
        }
        saveProfileNames(names);
        target = tunnelDestination(found.profile());
    });
    // E.g. "named 'work': " followed by the destination, or "unnamed " followed by it.
    outcome.said.push_back((name.empty() ? "unnamed " : "named '" + name + "': ") + target);
    return outcome;
}

ProfileOutcome ProfileService::use(const std::string& reference) const {
    ProfileOutcome outcome;
    std::string target;
    updateStore([&] {
        FoundProfile found = findProfile(reference);
        outcome.id = fieldText(found.profile().proxy_id());
        // The profile's index in the stored list becomes the one in use.
        QMProxy::setActivatedServer(static_cast<std::int32_t>(found.index));
        target = tunnelDestination(found.profile());
    });
    outcome.said.push_back("using " + target);
    // A running main application switches to it.
    tell("use", outcome);
    return outcome;
}

ProfileOutcome ProfileService::forgetHostKey(const std::string& reference) const {
    ProfileOutcome outcome;
    std::string target;
    std::string old;
    updateStore([&] {
        FoundProfile found = findProfile(reference);
        outcome.id = fieldText(found.profile().proxy_id());
        // The known-hosts entry goes first; when that fails, the error is thrown and the profile's
        // fingerprint stays.
        if (!moletrail::forgetHostKey(found.profile())) {
            throw ProfileError("cannot remove the host key from " + QMProxy::knownHostsFile());
        }
        // Read before it is cleared, for the line below.
        old = fieldText(found.profile().fingerprint());
        found.profile().setFingerprint(std::nullopt);
        saveProfiles(found.all);
        target = tunnelDestination(found.profile());
    });
    outcome.said.push_back("forgot the host key of " + visibleText(target) +
                           (old.empty() ? " (none was recorded in the profile)"
                                        : " (it was " + visibleText(old) + ")") +
                           "; the next connection records the server's present key and shows it");
    return outcome;
}

ProfileOutcome ProfileService::storeSecret(const std::string& reference, SecretOwner owner,
                                           const SecretSource& source) const {
    // Found outside updateStore; nothing is saved to the profile store.
    FoundProfile found = findProfile(reference);
    std::unique_ptr<QMProxy> owned;
    // `owned` must outlive `profile`, which may refer to it.
    const QMProxy& profile = secretHolder(found, owner, owned);
    std::string secret =
        source(keyProfile(profile) ? "Passphrase for " + fieldText(profile.privatekey_path()) + ": "
                                   : "Password for " + tunnelDestination(profile) + ": ");
    // The secret is wiped when the method leaves, also when keepSecret throws.
    const WipeOnExit wipeSecret(secret);
    ProfileOutcome outcome;
    // The found profile's id, not the jump host's, so that the refusal lifted is the one for this
    // profile's tunnel.
    outcome.id = fieldText(found.profile().proxy_id());
    keepSecret(profile, secret, outcome.id, outcome);
    return outcome;
}

ProfileOutcome ProfileService::deleteSecret(const std::string& reference, SecretOwner owner) const {
    FoundProfile found = findProfile(reference);
    std::unique_ptr<QMProxy> owned;
    const QMProxy& profile = secretHolder(found, owner, owned);
    const SecretChange deleted = deleteSecretOf(profile, defaultKeychain());
    ProfileOutcome outcome;
    outcome.id = fieldText(found.profile().proxy_id());
    // Nothing stored is reported, not thrown.
    if (deleted.status == KeychainStatus::kItemNotFound) {
        outcome.said.push_back("nothing was stored for " + tunnelDestination(profile));
    } else if (!deleted) {
        throw ProfileError("the stored secret of " + tunnelDestination(profile) +
                           " could not be deleted from " + deleted.place + ": " + deleted.problem);
    } else {
        outcome.said.push_back("deleted the stored secret of " + tunnelDestination(profile) +
                               " from " + deleted.place);
    }
    return outcome;
}

void ProfileService::keepSecret(const QMProxy& profile, const std::string& secret,
                                const std::string& tunnelProfileId, ProfileOutcome& outcome) const {
    // Each check below throws before anything is stored.
    const bool key = keyProfile(profile);
    const std::string what = key ? "passphrase" : "password";
    if (!isValidUtf8(secret)) {
        throw ProfileError("the " + what + " is not valid UTF-8 text; nothing was changed");
    }
    if (secret.empty()) throw ProfileError("an empty " + what + " is not stored");
    // ssh reads the answer of its helper as one line.
    if (secret.find('\n') != std::string::npos) {
        throw ProfileError("a " + what + " cannot hold a line break");
    }
    // A password needs a host and a user to be filed under; a key's passphrase does not.
    if (!key && (fieldText(profile.ssh_host()).empty() || fieldText(profile.ssh_user()).empty())) {
        throw ProfileError("the profile has no server or user");
    }
    Keychain& keychain = defaultKeychain();
    const SecretChange stored = storeSecretOf(profile, secret, askpassProgram(), keychain);
    if (!stored) {
        // With no keychain the place is left out of the message.
        const bool noKeychain = keychain.name() == "unavailable";
        throw ProfileError("the " + what + " for " + tunnelDestination(profile) +
                           " was not stored" + (noKeychain ? "" : " in " + stored.place) + ": " +
                           stored.problem);
    }
    outcome.said.push_back(what + " stored for " + tunnelDestination(profile) + " in " +
                           stored.place);
    // Secrets kept in a file fallback get a warning beside the stored line.
    if (isFileFallback(keychain)) outcome.warnings.push_back(fileFallbackWarning(keychain));
    // Storing a secret the server refused says it is right again (an account
    // unlocked, a password reset at the server): it may be sent once more.
    if (!liftRefusal(tunnelProfileId, secret)) {
        outcome.warnings.push_back("the record of the server's refusal of this " + what +
                                   " could not be cleared; it is not sent again until logout");
    }
    // A running main application that waits for this secret tries again.
    tell("secret", outcome);
}

}  // namespace moletrail
