#include "platform/system/listener_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/system/files.h"

namespace moletrail {

namespace {

// A line of /proc/net/tcp6 is under 180 bytes: this holds some 180,000
// sockets. A larger table is not read, and its listeners count as unknown.
constexpr std::size_t kMaxSocketTableSize = 32u << 20;

constexpr std::string_view kListenState = "0A";

std::string_view nextField(std::string_view& rest) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return rest = {};
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
}

template <typename Number>
std::optional<Number> parseNumber(std::string_view text, int base) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Appends the inodes of the sockets listening on `port` in one table of
// /proc/net. Lines read "sl local_address rem_address st tx:rx tr:when
// retrnsmt uid timeout inode ...", the address as hex "ADDR:PORT" with the
// port in host order. False when the table cannot be read whole; a missing
// table has no listeners when it `mayBeMissing` (tcp6 with IPv6 switched off).
bool addListeningInodes(const char* table, bool mayBeMissing, int port,
                        std::vector<std::uint64_t>& inodes) {
    const auto content = readWholeFile(table, kMaxSocketTableSize);
    if (!content) return mayBeMissing;
    if (content->status != ReadStatus::kRead) return false;
    std::string_view text(reinterpret_cast<const char*>(content->bytes.data()),
                          content->bytes.size());
    text.remove_prefix(std::min(text.find('\n'), text.size()));  // the column titles
    while (!text.empty()) {
        text.remove_prefix(1);
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view rest = text.substr(0, end);
        text.remove_prefix(end);
        nextField(rest);
        const std::string_view local = nextField(rest);
        nextField(rest);
        if (nextField(rest) != kListenState) continue;
        const std::size_t colon = local.rfind(':');
        if (colon == std::string_view::npos ||
            parseNumber<int>(local.substr(colon + 1), 16) != port) {
            continue;
        }
        for (int skipped = 0; skipped < 5; ++skipped) nextField(rest);
        // A listener whose inode is unreadable or 0 (a socket being torn
        // down) matches no descriptor, so it counts as someone else's.
        inodes.push_back(parseNumber<std::uint64_t>(nextField(rest), 10).value_or(0));
    }
    return true;
}

// The inodes of the sockets among the open descriptors of `pid`: none for a
// process that has ended or whose descriptors we may not read.
std::unordered_set<std::uint64_t> socketInodesOf(pid_t pid) {
    std::unordered_set<std::uint64_t> inodes;
    if (pid <= 0) return inodes;
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* descriptors = ::opendir(path.c_str());
    if (!descriptors) return inodes;
    constexpr std::string_view kPrefix = "socket:[";
    while (const dirent* entry = ::readdir(descriptors)) {
        char target[64];
        const ssize_t length =
            ::readlinkat(::dirfd(descriptors), entry->d_name, target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) continue;
        std::string_view link(target, static_cast<std::size_t>(length));
        if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
        link = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
        if (const auto inode = parseNumber<std::uint64_t>(link, 10); inode && *inode != 0) {
            inodes.insert(*inode);
        }
    }
    ::closedir(descriptors);
    return inodes;
}

}  // namespace

ListenerOwner listenerOwner(pid_t pid, int port) {
    if (port <= 0 || port > 65535) return ListenerOwner::kNone;
    std::vector<std::uint64_t> listeners;
    if (!addListeningInodes("/proc/net/tcp", false, port, listeners) ||
        !addListeningInodes("/proc/net/tcp6", true, port, listeners)) {
        return ListenerOwner::kOther;
    }
    if (listeners.empty()) return ListenerOwner::kNone;
    const auto ours = socketInodesOf(pid);
    for (const std::uint64_t inode : listeners) {
        if (!ours.contains(inode)) return ListenerOwner::kOther;
    }
    return ListenerOwner::kOurs;
}

}  // namespace moletrail
