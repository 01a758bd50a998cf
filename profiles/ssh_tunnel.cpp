/*
 * Builds the ssh command line and environment that run a profile's tunnel, and reads what an ssh
 * run leaves behind. Settings come from the profile's stored tunnel options and the global SOCKS
 * settings, and are checked by storedTunnelProblem and portsProblem. tunnelCommand turns a profile
 * and its settings into a ChildOptions for ssh: -N, the forwards, an optional -D and -E, and an
 * environment that sends ssh's password questions to askpass-helper with the sealed profile.
 * readSshLog, forwardsEstablished and recordsDestination read ssh's debug log, and
 * recordHostKeyFingerprint writes the host key's fingerprint into the stored "proxies" list.
 */
#include "profiles/ssh_tunnel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handover/text_encodings.h"
#include "platform/model/keyed_archive.h"
#include "platform/model/preference_store.h"
#include "platform/system/files.h"
#include "platform/system/home.h"
#include "platform/system/module_path.h"
#include "platform/system/network.h"
#include "profiles/host_keys.h"
#include "profiles/jump_host.h"
#include "profiles/tunnel_checks.h"

namespace moletrail {

TunnelSettings storedTunnelSettings(const QMProxy& profile) {
    TunnelSettings settings;
    settings.options = storedTunnelOptions(fieldText(profile.proxy_id()));
    // The profile's own port wins; with no stored local_port, the global local port is used, so a
    // global 1080 gives 1080.
    settings.port = settings.options.localPort.value_or(static_cast<int>(QMProxy::getLocalPort()));
    // Either the global sharing setting or the profile's lan_share turns sharing on, so a profile
    // cannot turn off a global share.
    settings.share = QMProxy::isShareSOCKS() || boolValue(profile.lan_share());
    return settings;
}

std::optional<FieldProblem> storedTunnelProblem(const QMProxy& profile,
                                                const TunnelOptions& options) {
    // The context is built the same way storedTunnelSettings builds its settings, so this check
    // judges what tunnelCommand will be given.
    TunnelContext context;
    context.shared = QMProxy::isShareSOCKS() || boolValue(profile.lan_share());
    context.relay = boolValue(profile.proxy_command());
    context.socksPort = options.localPort.value_or(static_cast<int>(QMProxy::getLocalPort()));
    if (auto problem = tunnelOptionsProblem(options, context)) return problem;
    std::string problem;
    // tunnelOptionsProblem has already refused a jump host that does not parse, so here `jump` is
    // either absent or a valid parse, and `problem` goes unread.
    const auto jump = options.jump.empty() ? std::nullopt : parseJump(options.jump, problem);
    const auto lower = [](std::string text) {
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // Hosts compare without regard to case ("Jump.Example" equals "jump.example"), users compare
    // exactly, and a jump host with no user matches any profile user.
    if (jump && lower(jump->host) == lower(fieldText(profile.ssh_host())) &&
        (jump->user.empty() || jump->user == fieldText(profile.ssh_user()))) {
        return FieldProblem{"jump", "the jump host '" + options.jump + "' is the server itself"};
    }
    return std::nullopt;
}

std::string tunnelDestination(const QMProxy& profile) {
    const std::string user = fieldText(profile.ssh_user());
    return (user.empty() ? "" : user + "@") + fieldText(profile.ssh_host()) + ":" +
           std::to_string(profile.ssh_port() ? integerValue(profile.ssh_port()) : 22);
}

std::string logFilePath(std::string_view fileName) {
    const std::string directory = joinPath(stateHome(), "moletrail");
    // The directory is created on each call before the path is handed out, so the path can be
    // given to ssh's -E.
    createPrivateDirectories(directory);
    return joinPath(directory, std::string(fileName));
}

std::optional<std::string> portProblem(int port, bool share) {
    // localPortBindError returns 0 when the port can be bound and an errno value when it cannot;
    // each errno value gets its own wording.
    const int error = localPortBindError(port, share);
    if (error == 0) return std::nullopt;
    const std::string where = "local port " + std::to_string(port);
    if (error == EADDRINUSE) return where + " is in use";
    if (error == EACCES) {
        return where + " needs privileges (ports below 1024 are reserved for root)";
    }
    return where + " cannot be bound: " + std::strerror(error);
}

std::optional<std::string> portsProblem(const TunnelSettings& settings) {
    if (settings.options.socks) {
        if (auto problem = portProblem(settings.port, settings.share)) return problem;
    }
    std::string invalid;
    for (const auto& text : settings.options.localForwards) {
        const auto forward = parseForward(text, true, invalid);
        if (!forward) continue;  // refused with the whole, before ssh starts
        // A forward without a bind address is checked as unshared because tunnelCommand passes
        // -oGatewayPorts=no, which keeps it on loopback; a forward with a bind address follows the
        // profile's sharing.
        if (auto problem = portProblem(forward->port, settings.share && !forward->bind.empty())) {
            // The first port that cannot be bound is reported, for example "local port 8080 is in
            // use (the forward 8080:db:5432)".
            return *problem + " (the forward " + text + ")";
        }
    }
    return std::nullopt;
}

std::string askpassProgram() {
    // A MOLETRAIL_ASKPASS that is set but empty is ignored, like an unset one.
    if (const char* program = std::getenv("MOLETRAIL_ASKPASS"); program && *program) return program;
    return executableDirectory() + "/askpass-helper";
}

std::optional<std::vector<std::string>> profileSshOptions(const QMProxy& profile,
                                                          std::string& problem) {
    if (auto nameProblem = profile.nameProblem()) {
        problem = std::move(*nameProblem);
        return std::nullopt;
    }
    std::vector<std::string> args;
    // auth_method 1 selects the public-key arguments, and any other value selects the password
    // ones.
    if (integerValue(profile.auth_method()) == 1) {
        auto keyArgs = profile.getPublicKeyMethodConnectArgs();
        if (!keyArgs) {
            problem = "the key copy " + profile.importedPrivateKeyPath() +
                      " is missing; add the profile again with --key";
            return std::nullopt;
        }
        args = std::move(*keyArgs);
    } else {
        args = profile.getPasswordMethodConnectArgs();
    }
    // The relay's ProxyCommand, when there is one, follows the authentication options.
    if (auto proxy = profile.getProxyCommandStr()) args.push_back(*proxy);
    return args;
}

TunnelCommand tunnelCommand(const QMProxy& profile, const TunnelSettings& settings) {
    TunnelCommand command;
    auto args = profileSshOptions(profile, command.problem);
    // On failure `child` stays empty, `problem` holds the reason and profileFault keeps its
    // default, true.
    if (!args) return command;
    const TunnelOptions& options = settings.options;
    // The options are checked again against the settings this run actually uses, so a bad forward
    // or a forward on the SOCKS port never reaches ssh's command line.
    if (auto problem = tunnelOptionsProblem(
            options, {settings.share, boolValue(profile.proxy_command()), settings.port})) {
        command.problem = std::move(problem->message);
        return command;
    }
    if (!options.jump.empty()) {
        const auto jump = jumpProfileOf(profile, options);
        auto proxy = jump ? jumpProxyCommand(*jump, settings.passwordPrompts, command.problem)
                          : std::nullopt;
        // Without a jump profile or its ProxyCommand the attempt stops here, with no child.
        if (!proxy) return command;
        args->push_back(std::move(*proxy));
    }
    // A forward without a bind address listens on the loopback addresses,
    // whatever the user's ssh configuration says.
    args->emplace_back("-oGatewayPorts=no");
    for (const auto& text : options.localForwards) args->insert(args->end(), {"-L", text});
    for (const auto& text : options.remoteForwards) args->insert(args->end(), {"-R", text});
    args->emplace_back("-N");
    if (options.socks) {
        args->insert(args->end(), {"-D", (settings.share ? "*:" : "127.0.0.1:") +
                                             std::to_string(settings.port)});
    }
    if (!settings.logPath.empty()) args->insert(args->end(), {"-E", settings.logPath});
    const auto target = profile.destinationArgs();
    // The destination goes last, after every option.
    args->insert(args->end(), target.begin(), target.end());
    // ssh takes the first value of an option: the list's is replaced.
    for (auto& arg : *args) {
        if (arg.starts_with("-oNumberOfPasswordPrompts=")) {
            // A list holding -oNumberOfPasswordPrompts=1 with passwordPrompts 3 ends up with
            // -oNumberOfPasswordPrompts=3.
            arg = "-oNumberOfPasswordPrompts=" + std::to_string(settings.passwordPrompts);
        }
    }
    // forwardsEstablished counts lines in the log, so lines left by an earlier run would make this
    // run look logged in or forwarded.
    if (!settings.logPath.empty()) removeFile(settings.logPath);

    ChildOptions child;
    child.program = "ssh";
    child.arguments = std::move(*args);
    child.environment = currentEnvironment();
    for (const auto& [name, value] : profile.getProxyCommandEnv()) child.environment[name] = value;
    // These entries are set after the profile's ProxyCommand variables, so they override any of
    // the same name; SSH_ASKPASS_REQUIRE=force makes ssh ask the askpass program even when it has
    // a terminal.
    child.environment["SSH_ASKPASS"] = askpassProgram();
    child.environment["SSH_ASKPASS_REQUIRE"] = "force";
    auto sealed = QMProxy::encryptServerInfo(profile, settings.loginDirectory);
    if (!sealed) {
        command.problem = "the login directory " + settings.loginDirectory +
                          " does not take the hand-over's lock file";
        // A failed seal is the login directory's problem, not the profile's, so profileFault is
        // cleared.
        command.profileFault = false;
        return command;
    }
    child.environment["MOLETRAIL_SERVER_INFO"] = std::move(*sealed);
    child.environment["MOLETRAIL_USER_HOME"] = settings.loginDirectory;
    child.endWithParent = true;
    command.child = std::move(child);
    return command;
}

std::string readSshLog(const std::string& logPath) {
    // 64u << 10 is 65536 bytes, the last 64 KiB of the file.
    return readFileTail(logPath, 64u << 10);
}

bool recordsDestination(std::string_view line) {
    // Each prefix starts an ssh debug line that names a forwarded connection's endpoint; a line
    // matching any of them counts.
    for (const std::string_view start :
         {"debug1: channel ", "debug1: Connection to port ", "debug1: client_request_forwarded",
          "debug1: client_input_channel_open"}) {
        if (line.starts_with(start)) return true;
    }
    return false;
}

bool forwardsEstablished(std::string_view log, std::size_t remoteForwards) {
    bool authenticated = false;
    std::size_t remote = 0;
    for (std::size_t start = 0; start < log.size();) {
        // A last line with no newline is still read, because `end` is clamped to the log's size.
        const auto end = std::min(log.find('\n', start), log.size());
        const std::string_view line = log.substr(start, end - start);
        if (line.starts_with("Authenticated to ")) authenticated = true;
        if (line.starts_with("debug1: remote forward success for: ")) ++remote;
        start = end + 1;
    }
    // With two remote forwards, two success lines are needed; with none, the "Authenticated to "
    // line alone is enough.
    return authenticated && remote >= remoteForwards;
}

bool recordHostKeyFingerprint(const std::string& proxyId, std::string_view log) {
    const auto fingerprint = hostKeyFingerprintFromLog(log);
    // A log with no fingerprint leaves nothing to record, which counts as success.
    if (!fingerprint) return true;
    PreferenceStore& store = standardPreferences();
    // Most connections meet the key recorded already: the store's last
    // reading says so without the lock and a reading of the file.
    if (const auto known = QMProxy::getProxyServers(store)) {
        for (const auto& stored : *known) {
            if (fieldText(stored->proxy_id()) == proxyId &&
                fieldText(stored->fingerprint()) == *fingerprint) {
                return true;
            }
        }
    }
    bool written = true;
    // The list is read again inside update, so the comparison and the write use the same reading;
    // a profile that already has the fingerprint, or is not in the list, gets no setObject call.
    const PreferenceStatus status = store.update([&] {
        auto profiles = QMProxy::getProxyServers(store);
        if (!profiles) return false;
        for (auto& stored : *profiles) {
            if (fieldText(stored->proxy_id()) != proxyId) continue;
            if (fieldText(stored->fingerprint()) == *fingerprint) return false;
            stored->setFingerprint(*fingerprint);
            std::vector<const Record*> records;
            // "proxies" holds the whole list, so every profile is archived again, not only the
            // changed one.
            for (const auto& profile : *profiles) records.push_back(profile.get());
            auto archive = archiveRecordList(records);
            if (!archive) return false;
            written =
                store.setObject("proxies", Value(std::move(*archive))) == PreferenceStatus::kOk;
            return true;
        }
        return false;
    });
    // Success needs both setObject's status and update's own status; when update writes nothing,
    // `written` stays true.
    return written && status == PreferenceStatus::kOk;
}

}  // namespace moletrail
