// The digests of a profile's refused stored secrets (its own, its jump
// host's, its server's password), kept in the runtime directory: they last
// until logout, and every program that starts a login for the profile reads
// and adds to them. A secret whose digest is there is not sent again.
#pragma once

#include <string>
#include <string_view>

namespace moletrail {

// "" when there is no private runtime directory.
std::string refusedPath(const std::string& profileId);
// The record's lines; "" when there is none.
std::string readRefused(const std::string& profileId);
// Drops the digests of `secret` from the profile's record: the person stored
// it again, saying it is right (an account was unlocked, a password reset at
// the server). False when a digest of it stays because the record could not
// be rewritten.
bool liftRefusal(const std::string& profileId, std::string_view secret);

}  // namespace moletrail
