// What the commands of the front end share: errors, the stored profile and
// key lists, finding a profile, reading a secret.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "keys/qm_ssh_private_key.h"
#include "profiles/qm_proxy.h"

namespace moletrail::cli {

// A failure to report as one line "moletrail: MESSAGE", ending the program
// with `status`.
class CliError : public std::runtime_error {
  public:
    explicit CliError(const std::string& message, int status = 1)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

// The stored profiles; an empty list when none are stored. Throws when the
// preference file is damaged or the list cannot be read.
std::vector<std::unique_ptr<QMProxy>> loadProfiles();
void saveProfiles(const std::vector<std::unique_ptr<QMProxy>>& profiles);

struct FoundProfile {
    std::vector<std::unique_ptr<QMProxy>> all;
    std::size_t index = 0;
    QMProxy& profile() { return *all[index]; }
};
// A profile named by its proxy_id or its index in the list; the profile in
// use when `reference` is empty. Throws with a clear message when there is
// no such profile.
FoundProfile findProfile(const std::string& reference);

// The stored key records ("identities"), in order; empty when none.
std::vector<std::unique_ptr<QMSSHPrivateKey>> loadKeys();
void saveKeys(const std::vector<std::unique_ptr<QMSSHPrivateKey>>& keys);
std::size_t findKey(const std::vector<std::unique_ptr<QMSSHPrivateKey>>& keys,
                    const std::string& keyId);

// One line of standard input when it is not a terminal; otherwise asked on
// the terminal with echo off.
std::string readSecret(const std::string& prompt);

// The text of a field ("" when absent).
std::string text(const std::optional<Value>& value);
// user@host:port of a profile.
std::string destination(const QMProxy& profile);

// The profile's ssh options: the password or public-key list, then the
// ProxyCommand when it uses a relay. Throws when the key copy is missing.
std::vector<std::string> sshArguments(const QMProxy& profile);

// A program shipped beside this one (askpass-helper); MOLETRAIL_ASKPASS
// overrides the askpass program.
std::string askpassProgram();

}  // namespace moletrail::cli
