#include "platform/system/socket_table.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/system/files.h"

namespace moletrail {

namespace {

// A line of /proc/net/tcp6 is under 180 bytes: this holds some 180,000
// sockets. A larger table is not read.
constexpr std::size_t kMaxSocketTableSize = 32u << 20;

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

// "ADDR:PORT" in hex, the port in host order; 0 when unreadable.
int portOf(std::string_view address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return 0;
    return parseNumber<int>(address.substr(colon + 1), 16).value_or(0);
}

// The address of "ADDR:PORT": the kernel prints it as 32-bit words of
// network-order bytes, each read as a number of this machine (one word for
// IPv4, four for IPv6).
std::array<std::uint8_t, 16> addressOf(std::string_view address) {
    std::array<std::uint8_t, 16> bytes{};
    address = address.substr(0, std::min(address.rfind(':'), address.size()));
    for (std::size_t word = 0; word < 4 && (word + 1) * 8 <= address.size(); ++word) {
        const auto value = parseNumber<std::uint32_t>(address.substr(word * 8, 8), 16);
        if (!value) return {};
        std::memcpy(bytes.data() + word * 4, &*value, 4);
    }
    return bytes;
}

// Appends the sockets of one table. Lines read "sl local_address
// rem_address st tx:rx tr:when retrnsmt uid timeout inode ...". False when
// the table cannot be read whole; a missing table has no sockets when it
// `mayBeMissing`.
bool addSockets(const char* table, int family, bool mayBeMissing, std::vector<TcpSocket>& sockets) {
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
        if (nextField(rest).empty()) continue;
        TcpSocket socket;
        socket.family = family;
        const std::string_view local = nextField(rest), remote = nextField(rest);
        socket.localAddress = addressOf(local);
        socket.remoteAddress = addressOf(remote);
        socket.localPort = portOf(local);
        socket.remotePort = portOf(remote);
        const std::string_view state = nextField(rest);
        socket.state = state == "01"   ? TcpState::kEstablished
                       : state == "02" ? TcpState::kSynSent
                       : state == "0A" ? TcpState::kListen
                                       : TcpState::kOther;
        nextField(rest);  // tx:rx
        nextField(rest);  // tr:when
        socket.retransmits = parseNumber<int>(nextField(rest), 16).value_or(0);
        nextField(rest);  // uid
        nextField(rest);  // timeout
        socket.inode = parseNumber<std::uint64_t>(nextField(rest), 10).value_or(0);
        sockets.push_back(socket);
    }
    return true;
}

}  // namespace

std::optional<std::vector<TcpSocket>> tcpSockets() {
    std::vector<TcpSocket> sockets;
    if (!addSockets("/proc/net/tcp", AF_INET, false, sockets) ||
        !addSockets("/proc/net/tcp6", AF_INET6, true, sockets)) {
        return std::nullopt;
    }
    return sockets;
}

std::unordered_map<std::uint64_t, int> socketDescriptorsOf(pid_t pid) {
    std::unordered_map<std::uint64_t, int> sockets;
    if (pid <= 0) return sockets;
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* descriptors = ::opendir(path.c_str());
    if (!descriptors) return sockets;
    constexpr std::string_view kPrefix = "socket:[";
    while (const dirent* entry = ::readdir(descriptors)) {
        const auto number = parseNumber<int>(entry->d_name, 10);
        if (!number) continue;
        char target[64];
        const ssize_t length =
            ::readlinkat(::dirfd(descriptors), entry->d_name, target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) continue;
        std::string_view link(target, static_cast<std::size_t>(length));
        if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
        link = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
        if (const auto inode = parseNumber<std::uint64_t>(link, 10); inode && *inode != 0) {
            sockets.emplace(*inode, *number);
        }
    }
    ::closedir(descriptors);
    return sockets;
}

}  // namespace moletrail
