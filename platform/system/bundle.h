// Application bundles: X.app/Contents/{Info.plist, MacOS/, Resources/,
// Library/LoginItems/}. Part of the workspace and bundle layer, which
// login-launcher links without the rest of the library.
#pragma once

#include <optional>
#include <string>

namespace moletrail {

// The path without its last component and the slash before it; "/" stays
// "/", and a path without a slash gives "".
std::string stringByDeletingLastPathComponent(const std::string& path);

// The bundle that holds the running program: X.app when the executable is
// X.app/Contents/MacOS/NAME; otherwise the executable's directory.
std::string mainBundlePath();

// The bundle directory holding an executable at X.app/Contents/MacOS/NAME,
// or none.
std::optional<std::string> bundlePathOfExecutable(const std::string& executable);

// A string value of the bundle's Contents/Info.plist, or none when there is
// no readable Info.plist or no such string.
std::optional<std::string> bundleInfoString(const std::string& bundlePath, const char* key);

// The full path of the executable that the bundle's Info.plist names
// (CFBundleExecutable), when that file exists; none otherwise.
std::optional<std::string> bundleExecutablePath(const std::string& bundlePath);

}  // namespace moletrail
