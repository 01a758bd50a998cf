/*
 * Finds application bundles from executable paths and reads string values from their Info.plist.
 * mainBundlePath falls back from the X.app/Contents/MacOS layout to the executable's directory.
 * bundleExecutablePath reads CFBundleExecutable through bundleInfoString and accepts it only as a
 * plain file name of an existing regular file.
 */
#include "platform/system/bundle.h"

#include "platform/system/module_path.h"
#include "platform/system/regular_file.h"

#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace moletrail {

namespace {

namespace fs = std::filesystem;

// Far above any Info.plist.
constexpr std::size_t kMaxInfoSize = 1u << 20;

}  // namespace

std::string stringByDeletingLastPathComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (trimmed == "/") return "/";
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return "";
    // A top-level path such as "/a" gives "/", not "".
    if (slash == 0) return "/";
    return trimmed.substr(0, slash);
}

std::optional<std::string> bundlePathOfExecutable(const std::string& executable) {
    const fs::path macos = fs::path(executable).parent_path();
    const fs::path contents = macos.parent_path();
    const fs::path bundle = contents.parent_path();
    // All three checks must hold; "/x/Y.app/Contents/MacOS/y" gives "/x/Y.app".
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
        bundle.extension() != ".app") {
        return std::nullopt;
    }
    return bundle.string();
}

std::string mainBundlePath() {
    const std::string executable = executablePath();
    if (auto bundle = bundlePathOfExecutable(executable)) return *bundle;
    return stringByDeletingLastPathComponent(executable);
}

std::optional<std::string> bundleInfoString(const std::string& bundlePath, const char* key) {
    // Any program of the user's is looked at, so the file may be anything:
    // a FIFO must not hang the reader, nor /dev/zero exhaust it.
    const auto content =
        readWholeFile((fs::path(bundlePath) / "Contents" / "Info.plist").string(), kMaxInfoSize);
    // Without a completed read that has content, there is nothing to parse.
    if (!content || content->status != ReadStatus::kRead || content->bytes.empty()) {
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(content->bytes.data()),
                      static_cast<std::uint32_t>(content->bytes.size()), &root);
    // The owner frees the parsed tree on every return below; a failed parse leaves root null,
    // which is refused next.
    const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    plist_t node = plist_dict_get_item(root, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!text) return std::nullopt;
    return std::string(text, length);
}

std::optional<std::string> bundleExecutablePath(const std::string& bundlePath) {
    const auto name = bundleInfoString(bundlePath, "CFBundleExecutable");
    // A name with a slash would lead out of Contents/MacOS, so it is refused.
    if (!name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
    const fs::path executable = fs::path(bundlePath) / "Contents" / "MacOS" / *name;
    std::error_code error;
    // The check follows symbolic links; an error counts as absence.
    if (!fs::is_regular_file(executable, error)) return std::nullopt;
    return executable.string();
}

}  // namespace moletrail
