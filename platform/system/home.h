#pragma once

#include <string>

namespace moletrail {

// The current user's home directory: $HOME when set and not empty, else the
// password database's entry, else "/".
std::string homeDirectory();

// `directory` joined with `name` by one "/".
std::string joinPath(const std::string& directory, const std::string& name);

}  // namespace moletrail
