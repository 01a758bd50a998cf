// moletrail connect: the road of one connection. ssh -N -D on the local port
// with the profile's options, askpass-helper answering its questions, until
// ssh ends or the user presses Ctrl-C. It runs the main application's
// Tunnel, made once and never retried, so both agree on what "connected"
// means: our ssh holds the port and a connection passed through it.
#include <signal.h>

#include <iostream>

#include "app/tunnel.h"
#include "cli/cli_error.h"
#include "cli/commands.h"
#include "handover/text_encodings.h"
#include "platform/prompt/password_dialog.h"
#include "platform/system/event_loop.h"
#include "profiles/service/stored_lists.h"
#include "profiles/ssh_tunnel.h"

namespace moletrail::cli {

namespace {

using app::TunnelState;
using app::TunnelStatus;

int connect(const std::string& reference, int requestedPort) {
    FoundProfile found = findProfile(reference);
    const QMProxy& profile = found.profile();
    const std::string destination = tunnelDestination(profile);
    TunnelSettings settings = storedTunnelSettings(profile);
    if (requestedPort > 0) settings.port = requestedPort;
    const int port = settings.port;
    if (const auto problem = portsProblem(settings)) {
        const bool socksPort = settings.options.socks && portProblem(port, settings.share);
        throw CliError(*problem + (socksPort ? std::string("; choose ") +
                                                   (port < 1024 ? "one from 1024 up" : "another") +
                                                   " with --port"
                                             : std::string()));
    }
    const bool socks = settings.options.socks;

    EventLoop loop;
    // Ctrl-C reaches ssh too, which may end first: a stop the user asked
    // for is a stop, whoever saw it first. The signals are taken before the
    // tunnel starts, so they are handled before ssh's end.
    bool stopping = false;
    bool everConnected = false;
    std::unique_ptr<app::Tunnel> tunnel;
    const auto stop = [&] {
        stopping = true;
        tunnel->down();
    };
    EventLoop::Handle interrupt = loop.onSignal(SIGINT, stop);
    EventLoop::Handle terminate = loop.onSignal(SIGTERM, stop);
    EventLoop::Handle stopSoon;
    const auto changed = [&](const TunnelStatus& status) {
        switch (status.state) {
            case TunnelState::kConnected:
                everConnected = true;
                if (!socks) {
                    std::cout << "forwards ready (no SOCKS proxy); Ctrl-C to disconnect"
                              << std::endl;
                    return;
                }
                std::cout << "SOCKS proxy ready on " << (status.share ? "all interfaces, " : "")
                          << "127.0.0.1:" << status.port << " (socks5h://127.0.0.1:" << status.port
                          << "); Ctrl-C to disconnect" << std::endl;
                return;
            case TunnelState::kStopped:
                std::cout << "disconnected" << std::endl;
                loop.quit(0);
                return;
            case TunnelState::kFailed:
            case TunnelState::kWaiting:
                if (stopping) return;
                // ssh saw the Ctrl-C (or the system's stop) first: a stop
                // is a stop, and ours follows.
                if (status.reason == app::Reason::kSshKilled) {
                    stopping = true;
                    stopSoon = loop.after(std::chrono::milliseconds(0), stop);
                    return;
                }
                std::cerr << "moletrail: "
                          << (everConnected ? "the connection ended: " : "cannot connect: ")
                          << status.message;
                if (app::rowOf(status.reason).sshRan)
                    std::cerr << "\n(ssh's log: " << tunnel->logPath() << ")";
                std::cerr << std::endl;
                loop.quit(1);
                return;
            case TunnelState::kConnecting:
                return;
        }
    };
    // Made once: the profile is handed over as it is, found above.
    std::unique_ptr<QMProxy> target = std::move(found.all[found.index]);
    app::Tunnel::Options options{
        [&target] {
            return app::Tunnel::Target{std::move(target), app::Reason::kNone, ""};
        },
        port,
        "ssh.log",
        false,
        true,
        {}};
    // Asked once the server accepted what was typed, so a wrong answer is
    // never stored.
    options.confirmRemember = [](SecretKind kind) {
        return askYesOnTerminal(std::string("Remember this ") + secretKindName(kind) +
                                " in the keychain?");
    };
    tunnel = std::make_unique<app::Tunnel>(loop, std::move(options), changed);
    std::cout << "connecting to " << destination << " ..." << std::endl;
    if (settings.share) {
        std::cerr << "moletrail: the SOCKS proxy is shared: anyone on this machine's networks can "
                     "use it, without a password\n";
    }
    tunnel->up();
    const int status = loop.run();
    tunnel.reset();
    loop.finishChildren(std::chrono::seconds(4));
    return status;
}

}  // namespace

Command connectCommand() {
    return command(
        "connect", "Connect and offer the SSH connection as a local SOCKS proxy",
        {argument("profile", "name, id or index (default: the profile in use)", "<profile>"),
         option("--port", "Local SOCKS port (default: the stored local port, 7070)")
             .checked(numberIn(1, 65535), "PORT")},
        [](const Arguments& given) {
            const int status =
                connect(given.text("profile"), given.given("--port") ? given.number("--port") : 0);
            if (status != 0) throw CliError("", status);
        });
}

}  // namespace moletrail::cli
