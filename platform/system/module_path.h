// Where a program finds the modules and resources it ships with.
#pragma once

#include <optional>
#include <string>

namespace moletrail {

// The full path of the running program's executable ("" when unknown).
std::string executablePath();

// The directory of the running program's executable.
std::string executableDirectory();

// A module or helper program of ours: beside the executable (the build tree), or in
// ../lib/moletrail from it (an installed tree). None when absent.
std::optional<std::string> findModule(const std::string& fileName);

}  // namespace moletrail
