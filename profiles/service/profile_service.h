// The changes a person makes to the stored profiles and their secrets, with
// their checks, in one place: the front end and the profile window both call
// these, so a change made in either is one and the same. Each change that
// reads and writes the store does so inside one hold of its lock; secrets go
// to and from the keychain around it; a running main application is told.
//
// A change refused before anything is done throws ProfileError, with the
// field it concerns. A change made whose later part failed (a secret that
// could not be deleted) gives its outcome with `failure` set.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "profiles/profile_fields.h"
#include "profiles/qm_proxy.h"
#include "profiles/service/profile_error.h"
#include "profiles/tunnel_options.h"

namespace moletrail {

// What a change did, in the words the person reads.
struct ProfileOutcome {
    std::string id;                      // the profile changed; a new profile's id
    std::vector<std::string> said;       // what was done, a line each
    std::vector<std::string> warnings;   // beside it: the change itself is done
    std::optional<std::string> failure;  // a part that failed after the change was made
};

// A stored profile as the lists show it.
struct ProfileEntry {
    std::unique_ptr<QMProxy> profile;
    std::string name;  // "" when it has none
    TunnelOptions tunnel;
    bool inUse = false;
};

// Whose secret a secret change is about.
enum class SecretOwner {
    kProfile,   // the profile's own: its server password or its key's passphrase
    kJumpHost,  // the password of the profile's jump host
    kServer,    // a key profile's server password, for a server that wants it after the key
};

// An edit: the fields to set, the name ("" removes it; none leaves it), and
// what the tunnel's options become from the stored ones (none: unchanged).
struct ProfileEdit {
    ProfileChanges fields;
    std::optional<std::string> name;
    std::function<TunnelOptions(TunnelOptions)> tunnel;
};

class ProfileService {
  public:
    // Tells a running main application of a change ("use", "secret"); gives
    // why it could not, none when it was told or when none runs.
    using Tell = std::function<std::optional<std::string>(const std::string& command)>;
    // Gives the secret to store, asked with `prompt` ("Password for ...: ").
    using SecretSource = std::function<std::string(const std::string& prompt)>;

    explicit ProfileService(Tell tell);

    // The stored profiles, in order. Throws when the store cannot be read.
    std::vector<ProfileEntry> list() const;

    // Adds a profile made of `changes` (the user from $USER when none is
    // given, password authentication without a key), named `name` ("" for
    // none), with the tunnel options `tunnel`. A key profile's server
    // password (`serverPassword`, "" for none) is stored after it.
    ProfileOutcome add(ProfileChanges changes, const std::string& name, const TunnelOptions& tunnel,
                       const std::string& serverPassword = "") const;
    // Changes a profile in place: it keeps its id, its place in the list
    // and its stored password, which moves with the server, port and user.
    // The recorded host key goes when another server is named.
    ProfileOutcome edit(const std::string& reference, const ProfileEdit& edit) const;
    // Removes a profile, with the secrets and the key copy no other profile
    // uses (unless `keepSecrets`); `next` ("" for none) becomes the one in use.
    ProfileOutcome remove(const std::string& reference, bool keepSecrets,
                          const std::string& next) const;
    ProfileOutcome rename(const std::string& reference, const std::string& name) const;
    ProfileOutcome use(const std::string& reference) const;
    // Forgets the server's recorded host key, so that the next connection
    // records the key the server has now.
    ProfileOutcome forgetHostKey(const std::string& reference) const;
    ProfileOutcome storeSecret(const std::string& reference, SecretOwner owner,
                               const SecretSource& secret) const;
    ProfileOutcome deleteSecret(const std::string& reference, SecretOwner owner) const;

  private:
    // Stores `secret` as `profile`'s, lifts a refusal recorded for the
    // tunnel of `tunnelProfileId`, and tells the main application.
    void keepSecret(const QMProxy& profile, const std::string& secret,
                    const std::string& tunnelProfileId, ProfileOutcome& outcome) const;
    void tell(const std::string& command, ProfileOutcome& outcome) const;

    Tell tell_;
};

}  // namespace moletrail
