/*
 * Locates helper modules relative to the running executable, so an installed or unpacked tree
 * works without configured paths.
 */
#include "platform/module_path.h"

#include <unistd.h>

#include <filesystem>

namespace moletrail {

std::string executableDirectory() {
    char path[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. On
    // failure "." is returned.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    return std::filesystem::path(std::string(path, length)).parent_path().string();
}

std::optional<std::string> findModule(const std::string& fileName) {
    const std::filesystem::path directory = executableDirectory();
    // Looks next to the executable first, then in ../lib/moletrail beside it. The first regular
    // file wins, and errors count as not found.
    for (const auto& candidate :
         {directory / fileName, directory / "../lib/moletrail" / fileName}) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
    }
    return std::nullopt;
}

}  // namespace moletrail
