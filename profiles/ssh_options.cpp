// The pieces of the ssh command line that come from a profile.
#include <filesystem>

#include "handover/text_encodings.h"
#include "platform/system/files.h"
#include "platform/system/home.h"
#include "platform/system/log.h"
#include "platform/system/resources.h"
#include "profiles/qm_proxy.h"
#include "profiles/ssh_names.h"

namespace moletrail {

namespace {

// An option whose value is a path, as one argument that ssh's option parser
// reads back as the path: inside double quotes, with '\\' and '"' escaped,
// and '%' doubled, since ssh expands %-tokens in these paths.
std::string quotedOption(const std::string& option, const std::string& path) {
    std::string quoted = option + "=\"";
    for (const char c : path) {
        if (c == '\\' || c == '"') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    return quoted + '"';
}

bool isPlainShellWord(std::string_view word) {
    return !word.empty() && word.find_first_not_of(
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                "0123456789_./:@+=,-") == std::string_view::npos;
}

// A word for the shell that runs the ProxyCommand: as it is when it holds no
// character the shell would interpret, else in single quotes.
std::string shellWord(std::string_view word) {
    if (isPlainShellWord(word)) return std::string(word);
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// ssh expands %-tokens in the ProxyCommand before the shell sees it.
std::string escapePercent(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '%') escaped += '%';
        escaped += c;
    }
    return escaped;
}

}  // namespace

std::string proxyCommandWord(std::string_view word) {
    return escapePercent(shellWord(word));
}

std::string QMProxy::knownHostsFile() {
    const std::string directory = joinPath(dataHome(), "moletrail");
    createPrivateDirectories(directory);
    return joinPath(directory, "known_hosts");
}

std::vector<std::string> QMProxy::_getCommonConnectArgs() const {
    return {
        quotedOption("-oUserKnownHostsFile", knownHostsFile()),
        quotedOption("-oGlobalKnownHostsFile", "/dev/null"),
        "-oIdentitiesOnly=yes",
        "-oPubkeyAuthentication=yes",
        "-T",
        "-a",
        "-oConnectTimeout=8",
        "-oConnectionAttempts=1",
        "-oServerAliveInterval=8",
        "-oServerAliveCountMax=1",
        "-oStrictHostKeyChecking=accept-new",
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
    // A server may want the account's password, or a code, after the key
    // (AuthenticationMethods publickey,password): askpass-helper answers
    // those as a password profile's.
    args.emplace_back("-oPreferredAuthentications=publickey,keyboard-interactive,password");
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
    const std::string hostText = valueText(*host);
    if (!isValidHostName(hostText)) {
        logLine("The proxy host of profile " + valueText(proxy_id().value_or(Value(""))) +
                " is not a host name or address; no relay command is made for it");
        return std::nullopt;
    }
    const auto type = integerValue(proxy_command_type());
    const char* flags = type == 2 ? "-H" : type == 1 ? "-4 -S" : type == 0 ? "-5 -S" : "-S";
    std::int64_t port = integerValue(proxy_command_port());
    if (port < 1 || port > 65535) port = 1080;
    const std::string relayWord =
        relay.find_first_of("\"$`\\!") == std::string::npos ? '"' + relay + '"' : shellWord(relay);
    return "-oProxyCommand=" + escapePercent(relayWord) + " -d -w 8 " + flags + " " +
           shellWord(hostText + ":" + std::to_string(port)) + " %h %p";
}

std::optional<std::string> QMProxy::nameProblem() const {
    const auto host = ssh_host();
    if (!host || !isValidHostName(valueText(*host))) {
        return "the server '" + (host ? valueText(*host) : std::string()) +
               "' is not a host name or address";
    }
    if (const auto user = ssh_user(); user && !isValidUserName(valueText(*user))) {
        return "the user name '" + valueText(*user) + "' is not valid (" + kUserNameRule + ")";
    }
    if (const auto proxy = proxy_command_host();
        boolValue(proxy_command()) && (!proxy || !isValidHostName(valueText(*proxy)))) {
        return "the proxy host '" + (proxy ? valueText(*proxy) : std::string()) +
               "' is not a host name or address";
    }
    return std::nullopt;
}

std::vector<std::string> QMProxy::destinationArgs() const {
    const std::string user = ssh_user() ? valueText(*ssh_user()) : std::string();
    const std::int64_t port = ssh_port() ? integerValue(ssh_port()) : 22;
    return {"-p", std::to_string(port), "--",
            (user.empty() ? "" : user + "@") + valueText(ssh_host().value_or(Value("")))};
}

std::map<std::string, std::string> QMProxy::getProxyCommandEnv() const {
    std::map<std::string, std::string> environment;
    if (!boolValue(proxy_command())) return environment;
    // The relay asks SSH_ASKPASS for a proxy password it was not given, and
    // askpass-helper would answer with the SSH secret: it always gets one.
    const auto password = proxy_command_password();
    const auto user = proxy_command_username();
    environment["CONNECT_PASSWORD"] =
        password && boolValue(proxy_command_auth()) && user ? valueText(*password) : "";
    if (!boolValue(proxy_command_auth()) || !user) return environment;
    environment["HTTP_PROXY_FORCE_AUTH"] = "YES";
    environment["CONNECT_USER"] = valueText(*user);
    return environment;
}

}  // namespace moletrail
