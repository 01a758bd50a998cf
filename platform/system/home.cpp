/*
 * Finds the home directory from HOME, then from the password database, then falls back to "/", and
 * builds the XDG per-user directories on it with joinPath.
 */
#include "platform/system/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace moletrail {

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    passwd entry{};
    passwd* found = nullptr;
    // The entry's strings are stored in this buffer; if getpwuid_r fails, for example because it
    // is too small, or finds no entry, the code falls back to "/".
    std::vector<char> buffer(16384);
    if (getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return found->pw_dir;
    }
    return "/";
}

namespace {

std::string baseDirectory(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    // A relative or empty value is ignored: XDG_CONFIG_HOME=cfg with HOME=/home/u gives
    // /home/u/.config.
    return value && *value == '/' ? std::string(value) : joinPath(homeDirectory(), fallback);
}

}  // namespace

std::string dataHome() {
    return baseDirectory("XDG_DATA_HOME", ".local/share");
}

std::string configHome() {
    return baseDirectory("XDG_CONFIG_HOME", ".config");
}

std::string stateHome() {
    return baseDirectory("XDG_STATE_HOME", ".local/state");
}

std::string joinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    // Avoids a doubled slash: "/" and "a" give "/a", and "" and "a" give "a".
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

}  // namespace moletrail
