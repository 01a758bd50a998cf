/*
 * Finds the running executable through /proc/self/exe and looks for a module first beside it, then
 * in ../lib/moletrail from it, taking the first candidate that is a regular file.
 */
#include "platform/system/module_path.h"

#include <unistd.h>

#include <filesystem>

namespace moletrail {

std::string executablePath() {
    char path[4096];
    // One byte of the buffer is kept back; a failed or empty readlink gives "", which
    // executableDirectory turns into ".".
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

std::string executableDirectory() {
    const std::string path = executablePath();
    if (path.empty()) return ".";
    return std::filesystem::path(path).parent_path().string();
}

std::optional<std::string> findModule(const std::string& fileName) {
    const std::filesystem::path directory = executableDirectory();
    for (const auto& candidate :
         {directory / fileName, directory / "../lib/moletrail" / fileName}) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
    }
    return std::nullopt;
}

}  // namespace moletrail
