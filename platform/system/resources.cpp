/*
 * Finds resources in ../Resources from the executable's directory, normalized without touching the
 * disk. resourcePath gives a name's path only when something exists there.
 */
#include "platform/system/resources.h"

#include <filesystem>

#include "platform/system/module_path.h"

namespace moletrail {

std::string resourceDirectory() {
    return (std::filesystem::path(executableDirectory()) / ".." / "Resources")
        .lexically_normal()
        .string();
}

std::optional<std::string> resourcePath(const std::string& name) {
    const std::filesystem::path path = std::filesystem::path(resourceDirectory()) / name;
    std::error_code error;
    // The error_code overload does not throw: a failed check counts as absent.
    if (std::filesystem::exists(path, error)) return path.string();
    return std::nullopt;
}

}  // namespace moletrail
