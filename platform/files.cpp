/*
 * Creates missing directories from the top down by recursing on the parent first; mkdir's result
 * is ignored and success is judged by whether the directory exists afterwards.
 */
#include "platform/files.h"

#include <sys/stat.h>

#include <filesystem>

namespace moletrail {

bool createPrivateDirectories(const std::string& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return true;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty() && parent != path) createPrivateDirectories(parent.string());
    ::mkdir(path.c_str(), 0700);
    return std::filesystem::is_directory(path, error);
}

}  // namespace moletrail
