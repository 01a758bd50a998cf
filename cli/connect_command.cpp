// moletrail connect: the road of one connection. ssh -N -D on the local port
// with the profile's options, askpass-helper answering its questions, until
// ssh ends or the user presses Ctrl-C.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "cli/cli_error.h"
#include "cli/commands.h"
#include "cli/stored_lists.h"
#include "handover/text_encodings.h"
#include "platform/system/network.h"
#include "platform/system/process.h"
#include "profiles/ssh_outcome.h"
#include "profiles/ssh_tunnel.h"

namespace moletrail::cli {

namespace {

volatile sig_atomic_t stopRequested = 0;

void onStopSignal(int) {
    stopRequested = 1;
}

int connect(const std::string& reference, int requestedPort) {
    FoundProfile found = findProfile(reference);
    const QMProxy& profile = found.profile();
    TunnelSettings settings = storedTunnelSettings(profile);
    if (requestedPort > 0) settings.port = requestedPort;
    const int port = settings.port;
    const bool share = settings.share;
    if (const auto problem = portProblem(port, share)) {
        throw CliError(*problem + "; choose " + (port < 1024 ? "one from 1024 up" : "another") +
                       " with --port");
    }
    settings.logPath = logFilePath("ssh.log");
    const std::string& logPath = settings.logPath;
    auto command = tunnelCommand(profile, settings);
    if (!command.child) throw CliError(command.problem);

    struct sigaction action {};
    action.sa_handler = onStopSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    std::cout << "connecting to " << tunnelDestination(profile) << " ..." << std::endl;
    if (share) {
        std::cerr << "moletrail: the SOCKS proxy is shared: anyone on this machine's networks can "
                     "use it, without a password\n";
    }
    const auto ssh = startChild(*command.child);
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
            if (!recordHostKeyFingerprint(fieldText(profile.proxy_id()), readSshLog(logPath))) {
                std::cerr << "moletrail: the host key's fingerprint was not recorded: the "
                             "preference file cannot be written\n";
            }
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
              << classifySshLog(readSshLog(logPath)).reason << "\n(ssh's log: " << logPath << ")"
              << std::endl;
    return *code > 0 ? *code : 1;
}

}  // namespace

void addConnectCommand(CLI::App& app) {
    static std::string reference;
    static int port = 0;
    auto* command = app.add_subcommand(
        "connect", "Connect and offer the SSH connection as a local SOCKS proxy");
    command->add_option("profile", reference,
                        "name, proxy_id or index (default: the profile in use)");
    command->add_option("--port", port, "Local SOCKS port (default: the stored local port, 7070)")
        ->check(CLI::Range(1, 65535));
    command->callback([] {
        const int status = connect(reference, port);
        if (status != 0) throw CliError("", status);
    });
}

}  // namespace moletrail::cli
