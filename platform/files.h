// File-system helpers for the stores under the user's home directory.
#pragma once

#include <string>

namespace moletrail {

// Creates the directory and any missing parents, each new one readable by
// the owner only (0700); existing ones are left as they are. False when the
// directory does not exist afterwards.
bool createPrivateDirectories(const std::string& path);

}  // namespace moletrail
