#include "profiles/host_keys.h"

#include <filesystem>

#include "handover/text_encodings.h"
#include "platform/system/process.h"
#include "profiles/ssh_names.h"

namespace moletrail {

std::optional<std::string> hostKeyFingerprintFromLog(std::string_view log) {
    // debug1: Server host key: ssh-ed25519 SHA256:...
    constexpr std::string_view kMarker = "Server host key: ";
    const std::size_t at = log.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view line = log.substr(at + kMarker.size());
    line = line.substr(0, line.find_first_of("\r\n"));
    const std::size_t fingerprint = line.find("SHA256:");
    if (fingerprint == std::string_view::npos) return std::nullopt;
    line = line.substr(fingerprint);
    return std::string(line.substr(0, line.find(' ')));
}

bool forgetHostKey(const QMProxy& profile) {
    const std::string host = profile.ssh_host() ? valueText(*profile.ssh_host()) : std::string();
    if (!isValidHostName(host)) return false;
    const std::string file = QMProxy::knownHostsFile();
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return true;  // nothing recorded yet
    const std::int64_t port = profile.ssh_port() ? integerValue(profile.ssh_port()) : 22;
    ChildOptions tool;
    tool.program = "/usr/bin/ssh-keygen";
    tool.arguments = {"-R", port == 22 ? host : "[" + host + "]:" + std::to_string(port), "-f",
                      file};
    tool.environment = currentEnvironment();
    tool.captureOutput = true;
    const ChildRun run = runChild(tool);
    return run.started && run.exitStatus == 0;
}

}  // namespace moletrail
