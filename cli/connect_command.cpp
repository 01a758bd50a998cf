// moletrail connect: the road of one connection. ssh -N -D on the local port
// with the profile's options, askpass-helper answering its questions, until
// ssh ends or the user presses Ctrl-C.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>

#include "cli/cli_error.h"
#include "cli/commands.h"
#include "cli/profile_text.h"
#include "cli/ssh_invocation.h"
#include "cli/stored_lists.h"
#include "credentials/qm_ssh_auth_helper.h"
#include "platform/system/files.h"
#include "platform/system/home.h"
#include "platform/system/network.h"
#include "platform/system/process.h"
#include "profiles/host_keys.h"
#include "profiles/ssh_outcome.h"

namespace moletrail::cli {

namespace {

volatile sig_atomic_t stopRequested = 0;

void onStopSignal(int) {
    stopRequested = 1;
}

std::string readLog(const std::string& logPath) {
    const auto content = readWholeFile(logPath, kMaxStoreFileSize);
    if (!content || content->status != ReadStatus::kRead) return "";
    return std::string(content->bytes.begin(), content->bytes.end());
}

// ssh's reason for failing, from its log, in words a person can act on.
std::string failureReason(const std::string& logPath) {
    return classifySshLog(readLog(logPath)).reason;
}

// Keeps the fingerprint of the server's host key in the profile, for the
// user to compare; the known-hosts file is what ssh checks.
void recordFingerprint(const std::string& proxyId, const std::string& log) {
    const auto fingerprint = hostKeyFingerprintFromLog(log);
    if (!fingerprint) return;
    try {
        updateStore([&] {
            auto profiles = loadProfiles();
            for (auto& stored : profiles) {
                if (text(stored->proxy_id()) != proxyId) continue;
                if (text(stored->fingerprint()) == *fingerprint) return;
                stored->setFingerprint(*fingerprint);
                saveProfiles(profiles);
                return;
            }
        });
    } catch (const CliError& error) {
        std::cerr << "moletrail: the host key's fingerprint was not recorded: " << error.what()
                  << '\n';
    }
}

Environment environmentFor(const QMProxy& profile, const std::string& sealed,
                           const std::string& home) {
    Environment variables = currentEnvironment();
    for (const auto& [name, value] : profile.getProxyCommandEnv()) variables[name] = value;
    variables["SSH_ASKPASS"] = askpassProgram();
    variables["SSH_ASKPASS_REQUIRE"] = "force";
    variables["MOLETRAIL_SERVER_INFO"] = sealed;
    variables["MOLETRAIL_USER_HOME"] = home;
    return variables;
}

int connect(const std::string& reference, int requestedPort) {
    FoundProfile found = findProfile(reference);
    const QMProxy& profile = found.profile();
    const int port = requestedPort > 0 ? requestedPort : static_cast<int>(QMProxy::getLocalPort());
    const bool share = QMProxy::isShareSOCKS() || boolValue(profile.lan_share());
    if (const int error = localPortBindError(port, share)) {
        const std::string where = "local port " + std::to_string(port);
        if (error == EADDRINUSE) throw CliError(where + " is in use; choose another with --port");
        if (error == EACCES) {
            throw CliError(where + " needs privileges (ports below 1024 are reserved for root); " +
                           "choose one from 1024 up with --port");
        }
        throw CliError(where + " cannot be bound: " + std::strerror(error));
    }

    std::vector<std::string> args = sshArguments(profile);
    const std::string home = homeDirectory();
    const std::string logDirectory = joinPath(stateHome(), "moletrail");
    createPrivateDirectories(logDirectory);
    const std::string logPath = joinPath(logDirectory, "ssh.log");
    args.insert(args.end(),
                {"-N", "-D", (share ? "*:" : "127.0.0.1:") + std::to_string(port), "-E", logPath});
    const auto target = profile.destinationArgs();
    args.insert(args.end(), target.begin(), target.end());

    // A new attempt tries the stored secret first.
    std::remove(joinPath(home, ".moletrail_askpass_lock").c_str());
    std::remove(logPath.c_str());
    const std::string sealed = QMProxy::encryptServerInfo(profile);

    struct sigaction action {};
    action.sa_handler = onStopSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    std::cout << "connecting to " << destination(profile) << " ..." << std::endl;
    if (share) {
        std::cerr << "moletrail: the SOCKS proxy is shared: anyone on this machine's networks can "
                     "use it, without a password\n";
    }
    ChildOptions options;
    options.program = "ssh";
    options.arguments = args;
    options.environment = environmentFor(profile, sealed, home);
    options.endWithParent = true;
    const auto ssh = startChild(options);
    if (!ssh) throw CliError(std::string("cannot start ssh: ") + std::strerror(errno));
    bool ready = false;
    std::optional<int> code;
    while (!(code = exitStatusIfEnded(ssh->pid))) {
        if (stopRequested) {
            ::kill(ssh->pid, SIGTERM);
            waitForExit(ssh->pid);
            std::cout << "disconnected" << std::endl;
            return 0;
        }
        if (!ready && localPortAccepts(port)) {
            ready = true;
            recordFingerprint(text(profile.proxy_id()), readLog(logPath));
            std::cout << "SOCKS proxy ready on " << (share ? "all interfaces, " : "")
                      << "127.0.0.1:" << port << " (socks5h://127.0.0.1:" << port
                      << "); Ctrl-C to disconnect" << std::endl;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // ssh shares the terminal, so Ctrl-C reaches it too and it may end
    // first: a stop the user asked for is a stop, whoever saw it first.
    if (stopRequested) {
        std::cout << "disconnected" << std::endl;
        return 0;
    }
    std::cerr << "moletrail: " << (ready ? "the connection ended: " : "cannot connect: ")
              << failureReason(logPath) << "\n(ssh's log: " << logPath << ")" << std::endl;
    return *code > 0 ? *code : 1;
}

}  // namespace

void addConnectCommand(CLI::App& app) {
    static std::string reference;
    static int port = 0;
    auto* command = app.add_subcommand(
        "connect", "Connect and offer the SSH connection as a local SOCKS proxy");
    command->add_option("profile", reference, "proxy_id or index (default: the profile in use)");
    command->add_option("--port", port, "Local SOCKS port (default: the stored local port, 7070)")
        ->check(CLI::Range(1, 65535));
    command->callback([] {
        const int status = connect(reference, port);
        if (status != 0) throw CliError("", status);
    });
}

}  // namespace moletrail::cli
