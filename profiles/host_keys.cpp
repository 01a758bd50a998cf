/*
 * Reads ssh's debug log for the server's host-key fingerprint and for whether ssh recorded that
 * key. It also compares profiles by the name known_hosts files them under, and removes a profile's
 * recorded keys by running ssh-keygen -R on the known-hosts file. Both log readers split the log
 * on '\n' and act only on ssh's own "debug1:" lines at the start of a line.
 */
#include "profiles/host_keys.h"

#include <filesystem>

#include "handover/text_encodings.h"
#include "platform/system/process.h"
#include "profiles/ssh_names.h"

namespace moletrail {

std::optional<std::string> hostKeyFingerprintFromLog(std::string_view log) {
    // ssh's own line, at the start of a line: a relay's output and the
    // lines a server sends before its version are never written so, and
    // ssh writes it during key exchange, before any banner of the server.
    constexpr std::string_view kMarker = "debug1: Server host key: ";
    while (!log.empty()) {
        const std::size_t end = log.find('\n');
        std::string_view line = log.substr(0, end);
        // A last line with no newline is taken whole, and the loop then ends because the log is
        // empty.
        log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
        if (!line.starts_with(kMarker)) continue;
        line = line.substr(kMarker.size());
        line = line.substr(0, line.find('\r'));
        const std::size_t fingerprint = line.find("SHA256:");
        // Only the first marker line is examined: if it carries no "SHA256:" fingerprint, the
        // result is none and later lines are not searched.
        if (fingerprint == std::string_view::npos) return std::nullopt;
        line = line.substr(fingerprint);
        // The fingerprint runs to the next space; for "ED25519 SHA256:abc extra" the result is
        // "SHA256:abc".
        return std::string(line.substr(0, line.find(' ')));
    }
    return std::nullopt;
}

bool hostKeyAddedInLog(std::string_view log) {
    // A "Permanently added" line counts only after the host-key line and before the first NEWKEYS
    // line; a NEWKEYS line ends the search with false.
    bool inKeyExchange = false;
    while (!log.empty()) {
        const std::size_t end = log.find('\n');
        const std::string_view line = log.substr(0, end);
        log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
        if (line.starts_with("debug1: Server host key: ")) inKeyExchange = true;
        if (!inKeyExchange) continue;
        if (line.starts_with("Warning: Permanently added ")) return true;
        if (line.starts_with("debug1: SSH2_MSG_NEWKEYS")) return false;
    }
    return false;
}

bool sameKnownHost(const QMProxy& a, const QMProxy& b) {
    const auto port = [](const QMProxy& p) {
        // A profile with no port compares as port 22, so it matches one that states 22.
        return p.ssh_port() ? integerValue(p.ssh_port()) : 22;
    };
    const auto lower = [](std::string text) {
        for (char& c : text) {
            // The lowering covers ASCII letters only: "Example.COM" matches "example.com", and
            // other bytes must be equal.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    };
    return lower(fieldText(a.ssh_host())) == lower(fieldText(b.ssh_host())) && port(a) == port(b);
}

bool forgetHostKey(const QMProxy& profile) {
    const std::string host = profile.ssh_host() ? valueText(*profile.ssh_host()) : std::string();
    // The host is checked before it reaches ssh-keygen's arguments.
    if (!isValidHostName(host)) return false;
    const std::string file = QMProxy::knownHostsFile();
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return true;  // nothing recorded yet
    const std::int64_t port = profile.ssh_port() ? integerValue(profile.ssh_port()) : 22;
    ChildOptions tool;
    tool.program = "/usr/bin/ssh-keygen";
    // Port 2222 on host h gives "[h]:2222", the form known_hosts uses for ports other than 22.
    tool.arguments = {"-R", port == 22 ? host : "[" + host + "]:" + std::to_string(port), "-f",
                      file};
    tool.environment = currentEnvironment();
    tool.captureOutput = true;
    const ChildRun run = runChild(tool);
    // Success needs the tool to start and to exit with status 0.
    return run.started && run.exitStatus == 0;
}

}  // namespace moletrail
