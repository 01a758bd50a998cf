// moletrail-agent: the main application. It keeps the tunnels of the
// profiles that are up (at start those of the setting "at_login", or the
// profile in use) until told to quit, and answers a control socket that the
// `moletrail` front end (status, up, down, reconnect, quit) speaks. One runs
// per user; a second start asks the first to connect and ends.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/agent.h"
#include "app/control_paths.h"
#include "platform/system/log.h"
#include "platform/system/own_directory.h"
#include "platform/system/process_hardening.h"
#include "platform/system/runtime_directory.h"
#include "profiles/ssh_tunnel.h"

namespace {

constexpr int kUsageError = 2;

const char* const kHelp =
    "Usage: moletrail-agent [--up PROFILE_ID]... [--verbose] [--help] [--version]\n"
    "\n"
    "Moletrail's main application: keeps the SSH connections of the profiles that are up open\n"
    "(at start, the profile in use unless 'moletrail settings --at-login' names others) and\n"
    "offers each as a SOCKS proxy on 127.0.0.1, reconnecting by itself after a drop, a network\n"
    "change or a resume. It runs until 'moletrail quit' (or SIGTERM). Started while one runs,\n"
    "it asks that one to connect and ends.\n"
    "\n"
    "Control it with 'moletrail status', 'up', 'down', 'reconnect' and 'quit'. It logs one line\n"
    "per change of state on standard error; ssh's log of each profile's tunnel is\n"
    "$XDG_STATE_HOME/moletrail/agent-ssh-ID.log, ID the profile's id.\n"
    "\n"
    "  --up ID         bring up this profile's tunnel at start (repeatable), instead of\n"
    "                  the profiles for the start\n"
    "  -v, --verbose   also log the detail that helps to find a fault\n";

// Another instance holds the lock: ask it to connect. It may still be
// starting, so its socket is given a moment to appear.
int askRunningInstance(const std::string& socketPath, const std::vector<std::string>& profiles) {
    nlohmann::json request = {{"command", "up"}};
    if (!profiles.empty()) request["profiles"] = profiles;
    moletrail::Problem problem;
    for (int tries = 0; tries < 50; ++tries) {
        if (moletrail::exchangeLine(socketPath, request.dump(), 5000, problem)) {
            std::cerr << "moletrail-agent: already running; asked it to connect\n";
            return 0;
        }
        if (!problem.absent) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::cerr << "moletrail-agent: another instance holds the lock but does not answer ("
              << (problem.absent ? "no control socket" : problem.detail) << ")\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    moletrail::closeInheritedDescriptors();
    moletrail::disableCoreDumps();
    std::vector<std::string> startWith;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--up" && i + 1 < argc && argv[i + 1][0] != '\0') {
            startWith.emplace_back(argv[++i]);
            continue;
        }
        if (argument == "--help" || argument == "-h") {
            std::cout << kHelp;
            return 0;
        }
        if (argument == "--verbose" || argument == "-v") {
            moletrail::setLogVerbose(true);
            continue;
        }
        if (argument == "--version") {
            std::cout << "moletrail-agent " << MOLETRAIL_VERSION << '\n';
            return 0;
        }
        std::cerr << "moletrail-agent: unknown argument '" << argument
                  << "'\nRun 'moletrail-agent --help' for what it does.\n";
        return kUsageError;
    }
    // Its log is one line per change of state; a front end's quiet setting
    // is not for it. Started detached, it keeps the log in a file.
    ::unsetenv("MOLETRAIL_LOG");
    if (const auto problem = moletrail::ownDirectoriesProblem()) {
        std::cerr << "moletrail-agent: " << *problem << '\n';
        return 1;
    }
    moletrail::keepLogIn(moletrail::logFilePath("agent.log"));
    std::string problem;
    const auto paths = moletrail::app::controlPaths(problem);
    if (!paths) {
        std::cerr << "moletrail-agent: " << problem << '\n';
        return 1;
    }
    auto lock = moletrail::InstanceLock::tryLock(paths->lock);
    if (!lock) return askRunningInstance(paths->socket, startWith);
    auto listener = moletrail::LocalListener::listenAt(paths->socket, problem);
    if (!listener) {
        std::cerr << "moletrail-agent: " << problem << '\n';
        return 1;
    }
    moletrail::logLine("Started; control socket " + paths->socket);
    moletrail::app::Agent agent(std::move(*listener), std::move(startWith));
    return agent.run();
}
