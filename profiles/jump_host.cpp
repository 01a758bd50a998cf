#include "profiles/jump_host.h"

#include "handover/text_encodings.h"
#include "profiles/ssh_tunnel.h"
#include "profiles/tunnel_checks.h"

namespace moletrail {

std::unique_ptr<QMProxy> jumpProfileOf(const QMProxy& profile, const TunnelOptions& options) {
    if (options.jump.empty()) return nullptr;
    std::string problem;
    const auto jump = parseJump(options.jump, problem);
    if (!jump) return nullptr;
    auto copy = QMProxy::initWithDictionary(profile.dictionaryValue());
    if (!copy) return nullptr;
    copy->setSsh_host(Value(jump->host));
    copy->setSsh_port(Value(jump->port));
    if (!jump->user.empty()) copy->setSsh_user(Value(jump->user));
    copy->setFingerprint(std::nullopt);
    copy->setProxy_command(std::nullopt);
    copy->setProxy_command_host(std::nullopt);
    copy->setProxy_command_username(std::nullopt);
    copy->setProxy_command_password(std::nullopt);
    return copy;
}

std::string jumpHostText(const QMProxy& jump) {
    JumpHost host;
    host.user = fieldText(jump.ssh_user());
    host.host = fieldText(jump.ssh_host());
    host.port = static_cast<int>(integerValue(jump.ssh_port()));
    return jumpText(host);
}

std::optional<std::string> jumpProxyCommand(const QMProxy& jump, int passwordPrompts,
                                            std::string& problem) {
    auto options = profileSshOptions(jump, problem);
    if (!options) return std::nullopt;
    std::vector<std::string> words{"env", std::string(kJumpHostVariable) + "=" + jumpHostText(jump),
                                   "ssh"};
    for (auto& option : *options) {
        // Its log goes to the same place as the server's: only its errors,
        // so the server's log lines stay the ones read.
        if (option == "-oLogLevel=DEBUG") option = "-oLogLevel=ERROR";
        if (option.starts_with("-oNumberOfPasswordPrompts=")) {
            option = "-oNumberOfPasswordPrompts=" + std::to_string(passwordPrompts);
        }
        words.push_back(std::move(option));
    }
    // The name the jump's questions carry is ours, whatever HostName the
    // user's ssh configuration gives it; and the configuration's forwards
    // are not the jump's.
    words.push_back("-oHostName=" + fieldText(jump.ssh_host()));
    words.push_back("-oClearAllForwardings=yes");
    std::string command = "-oProxyCommand=";
    for (const auto& word : words) command += proxyCommandWord(word) + " ";
    // ssh puts the server's name and port in place of %h and %p.
    command += "-W %h:%p";
    for (const auto& word : jump.destinationArgs()) command += " " + proxyCommandWord(word);
    return command;
}

bool questionNamesOtherServer(std::string_view question, const QMProxy& jump) {
    std::string_view account;
    if (question.starts_with('(')) {
        const auto close = question.find(") ");
        if (close != std::string_view::npos) account = question.substr(1, close - 1);
    } else if (const auto end = question.find("'s password:"); end != std::string_view::npos) {
        account = question.substr(0, end);
    }
    if (account.empty()) return false;
    return account != fieldText(jump.ssh_user()) + "@" + fieldText(jump.ssh_host());
}

}  // namespace moletrail
