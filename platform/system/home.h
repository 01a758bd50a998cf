#pragma once

#include <string>

namespace moletrail {

// The current user's home directory: $HOME when set and not empty, else the
// password database's entry, else "/".
std::string homeDirectory();

// The per-user directories of the XDG base directory rules: the variable
// when it holds an absolute path, else HOME/.local/share and HOME/.config.
std::string dataHome();
std::string configHome();
std::string stateHome();  // $XDG_STATE_HOME, else HOME/.local/state

// `directory` joined with `name` by one "/".
std::string joinPath(const std::string& directory, const std::string& name);

}  // namespace moletrail
