// A step of making a profile that more than one command takes: `key import`
// and `profile import-ssh-config` both import a key file.
#pragma once

#include <string>

namespace moletrail::cli {

// Imports the private key file (a copy and a record); gives the line that
// says so. Throws when it is imported already or is no private key.
std::string importKeyFile(const std::string& path);

}  // namespace moletrail::cli
