// The digests of a profile's refused stored secrets (its own, its jump
// host's, its server's password), kept in the runtime directory: they last
// until logout, and every program that starts a login for the profile reads
// and adds to them. A secret whose digest is there is not sent again. Each
// change is made under the record's lock, so none is lost to another.
#pragma once

#include <string>
#include <string_view>

namespace moletrail {

// "" when there is no private runtime directory.
std::string refusedPath(const std::string& profileId);
// The record's lines; "" when there is none.
std::string readRefused(const std::string& profileId);
// Adds `digest` to the profile's record, which keeps the last `kept`.
// False when the record could not be written.
bool addRefusedDigest(const std::string& profileId, const std::string& digest, std::size_t kept);
// Drops the digests of `secret` from the profile's record: the person stored
// it again, saying it is right (an account was unlocked, a password reset at
// the server). False when a digest of it stays because the record could not
// be rewritten.
bool liftRefusal(const std::string& profileId, std::string_view secret);

}  // namespace moletrail
