// Resources shipped with the programs: in an installed bundle they are in
// Contents/Resources beside Contents/MacOS; in the build tree in Resources/
// beside bin/.
#pragma once

#include <optional>
#include <string>

namespace moletrail {

// The path of the resource `name` (with its extension, if any) in the
// running program's resources, or none when it is not there.
std::optional<std::string> resourcePath(const std::string& name);

// Where resources are looked up: the running program's resource directory.
std::string resourceDirectory();

}  // namespace moletrail
