// The controls of the running main application (moletrail-agent), spoken
// over its control socket: status, up, down, reconnect, quit.
#include <iostream>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/agent_client.h"
#include "app/control_paths.h"
#include "app/status_text.h"
#include "cli/cli_error.h"
#include "cli/commands.h"
#include "handover/text_encodings.h"
#include "platform/system/local_socket.h"
#include "profiles/service/stored_lists.h"

namespace moletrail::cli {

namespace {

// `moletrail status` ends with this when no main application runs.
constexpr int kNotRunning = 3;

std::string socketPath() {
    std::string problem;
    const auto paths = app::controlPaths(problem);
    if (!paths) throw CliError(problem);
    return paths->socket;
}

// The tunnel of the profile in use, then each other tunnel that is not
// stopped.
void printStatus(const nlohmann::json& answer) {
    // The names are read once per answer; a damaged store shows ids only.
    std::map<std::string, std::string> names;
    try {
        names = loadProfileNames();
    } catch (const ProfileError&) {
    }
    const auto nameOf = [&](const std::string& id) {
        const auto found = names.find(id);
        return found == names.end() ? std::string() : found->second;
    };
    std::cout << app::answerText(answer, nameOf);
}

// The status object of --json: the profile in use's, with every tunnel's
// beside it under "tunnels".
nlohmann::json jsonStatus(const nlohmann::json& answer) {
    nlohmann::json status = answer["status"];
    status["tunnels"] = answer.contains("tunnels") ? answer["tunnels"] : nlohmann::json::array();
    return status;
}

// The ids of the profiles named on the command line (by id, name or index).
std::vector<std::string> profileIds(const std::vector<std::string>& words) {
    std::vector<std::string> ids;
    for (const auto& word : words) {
        FoundProfile found = findProfile(word);
        ids.push_back(fieldText(found.profile().proxy_id()));
    }
    return ids;
}

void control(const char* command, bool startWhenMissing,
             const std::vector<std::string>& profiles = {}) {
    Problem problem;
    const auto answer = startWhenMissing ? app::requestStartingAgent(command, problem, profiles)
                                         : app::requestAgent(command, problem, profiles);
    if (!answer) {
        if (problem.absent) {
            throw CliError("the main application is not running; start it with 'moletrail up'");
        }
        throw CliError(problem.detail);
    }
    if (std::string(command) != "quit") printStatus(*answer);
}

// Prints the status now and at each change until the main application ends
// (or the user presses Ctrl-C).
void watchStatus(bool json) {
    Problem problem;
    bool first = true;
    const bool connected = streamLines(
        socketPath(), nlohmann::json{{"command", "watch"}}.dump(),
        [&](const std::string& line) {
            const auto answer = nlohmann::json::parse(line, nullptr, false);
            if (answer.is_discarded() || !answer.is_object() || !answer.contains("status")) {
                return true;
            }
            if (json) {
                std::cout << jsonStatus(answer).dump() << std::endl;
            } else {
                if (!first) std::cout << '\n';
                printStatus(answer);
                std::cout.flush();
            }
            first = false;
            return true;
        },
        problem);
    if (!connected && problem.absent) {
        std::cout << (json ? nlohmann::json{{"state", "not-running"}}.dump() : "not running")
                  << '\n';
        throw CliError("", kNotRunning);
    }
    if (!connected) throw CliError(problem.detail);
    if (first) throw CliError("the main application closed the connection");
    // The agent ended: the watch ends with it.
    throw CliError("", kNotRunning);
}

}  // namespace

namespace {

void status(const Arguments& given) {
    const bool json = given.given("--json");
    if (given.given("--watch")) watchStatus(json);
    Problem problem;
    const auto answer = app::requestAgent("status", problem);
    if (!answer && problem.absent) {
        if (json) {
            std::cout << nlohmann::json{{"state", "not-running"}}.dump() << '\n';
        } else {
            std::cout << "not running\n";
        }
        throw CliError("", kNotRunning);
    }
    if (!answer) throw CliError(problem.detail);
    if (json) {
        std::cout << jsonStatus(*answer).dump() << '\n';
    } else {
        printStatus(*answer);
    }
}

}  // namespace

std::vector<Command> agentCommands() {
    const auto profiles = arguments("profiles", "names, ids or indexes", "<profile>");
    // The profiles named on the command line, as ids.
    const auto controlling = [](const char* command, bool start) {
        return [command, start](const Arguments& given) {
            control(command, start, profileIds(given.texts("profiles")));
        };
    };
    return {
        command("status",
                "Show the main application's connection (exit status 3 when it is not running)",
                {flag("--json",
                      "One JSON object: state, reason, message, profile, socks, share, since, "
                      "waiting_for, attempts, next_retry, pid of the profile in use, and tunnels: "
                      "one such object for each tunnel"),
                 flag("--watch",
                      "Print the status now and again at each change, until the main application "
                      "ends (exit status 3) or Ctrl-C")},
                status),
        command("up",
                "Connect the profiles given, each on its own port (default: the profile in use), "
                "starting the main application when it is not running",
                {profiles}, controlling("up", true)),
        command("down",
                "Disconnect the profiles given (default: every tunnel); the main application "
                "stays running",
                {profiles}, controlling("down", false)),
        command("reconnect",
                "Make the profiles given connect afresh now (default: the profile in use and every "
                "tunnel that is up)",
                {profiles}, controlling("reconnect", false)),
        command("wake",
                "Check the connections now, as after a network change or a resume: a waiting "
                "tunnel tries at once, a connection that passes nothing is replaced",
                {}, [](const Arguments&) { control("wake", false); }),
        command("quit", "Disconnect and end the main application", {},
                [](const Arguments&) {
                    control("quit", false);
                    std::cout << "quit\n";
                }),
    };
}

}  // namespace moletrail::cli
