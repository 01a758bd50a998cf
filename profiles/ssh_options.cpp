// The pieces of the ssh command line that come from a profile.
#include <filesystem>

#include "handover/text_encodings.h"
#include "platform/system/files.h"
#include "platform/system/home.h"
#include "platform/system/resources.h"
#include "profiles/qm_proxy.h"

namespace moletrail {

namespace {

std::string quotedOption(const std::string& option, const std::string& path) {
    return option + "=\"" + path + "\"";
}

}  // namespace

std::vector<std::string> QMProxy::_getCommonConnectArgs() const {
    return {
        quotedOption("-oUserKnownHostsFile", "/dev/null"),
        quotedOption("-oGlobalKnownHostsFile", "/dev/null"),
        "-oIdentitiesOnly=yes",
        "-oPubkeyAuthentication=yes",
        "-T",
        "-a",
        "-oConnectTimeout=8",
        "-oConnectionAttempts=1",
        "-oServerAliveInterval=8",
        "-oServerAliveCountMax=1",
        "-oStrictHostKeyChecking=no",
        "-oExitOnForwardFailure=yes",
        "-oNumberOfPasswordPrompts=3",
        "-oLogLevel=DEBUG",
    };
}

std::vector<std::string> QMProxy::getPasswordMethodConnectArgs() const {
    std::vector<std::string> args = _getCommonConnectArgs();
    args.push_back(
        quotedOption("-oIdentityFile", joinPath(homeDirectory(), ".moletrail_identity")));
    args.emplace_back("-oPreferredAuthentications=keyboard-interactive,password");
    args.emplace_back("-oPubkeyAuthentication=no");
    return args;
}

std::optional<std::vector<std::string>> QMProxy::getPublicKeyMethodConnectArgs() const {
    const std::string keyPath = importedPrivateKeyPath();
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(keyPath, error))) {
        return std::nullopt;
    }
    std::vector<std::string> args = _getCommonConnectArgs();
    args.push_back(quotedOption("-oIdentityFile", keyPath));
    args.emplace_back("-oPreferredAuthentications=publickey");
    args.emplace_back("-oPubkeyAuthentication=yes");
    return args;
}

std::string QMProxy::importedPrivateKeyName() const {
    const auto& path = privatekey_path();
    return *md5Text(path && path->asText() ? *path->asText() : std::string());
}

std::string QMProxy::importedPrivateKeyPath() const {
    const std::string sshDirectory = joinPath(homeDirectory(), ".ssh");
    createPrivateDirectories(sshDirectory);
    return joinPath(sshDirectory, importedPrivateKeyName());
}

std::optional<std::string> QMProxy::getProxyCommandStr() const {
    const std::string relay = resourcePath("connect").value_or("connect");
    const auto host = proxy_command_host();
    if (!boolValue(proxy_command()) || !host) return std::nullopt;
    const auto type = static_cast<std::int32_t>(integerValue(proxy_command_type()));
    const char* flags = type == 2 ? "-H" : type == 1 ? "-4 -S" : type == 0 ? "-5 -S" : "-S";
    auto port = static_cast<std::int32_t>(integerValue(proxy_command_port()));
    if (port < 1 || port > 65535) port = 1080;
    return "-oProxyCommand=\"" + relay + "\" -d -w 8 " + flags + " " + valueText(*host) + ":" +
           std::to_string(port) + " %h %p";
}

std::map<std::string, std::string> QMProxy::getProxyCommandEnv() const {
    std::map<std::string, std::string> environment;
    const auto user = proxy_command_username();
    if (!boolValue(proxy_command()) || !boolValue(proxy_command_auth()) || !user) {
        return environment;
    }
    environment["HTTP_PROXY_FORCE_AUTH"] = "YES";
    environment["CONNECT_USER"] = valueText(*user);
    if (const auto password = proxy_command_password()) {
        environment["CONNECT_PASSWORD"] = valueText(*password);
    }
    return environment;
}

}  // namespace moletrail
