/*
 * Sends one JSON request line to the main application's control socket and checks the answer,
 * starting the application when none answers. requestAgent finds the socket through controlPaths,
 * exchanges one line, and turns an unparsable answer, or one without a true "ok", into a Problem.
 * requestStartingAgent asks again after startAgent has launched the agent with --up arguments and
 * polled "status" until it answers. tellAgent reports nothing when no application runs.
 */
#include "app/agent_client.h"

#include <chrono>
#include <thread>

#include "app/control_paths.h"
#include "platform/system/local_socket.h"
#include "platform/system/module_path.h"
#include "platform/system/workspace.h"

namespace moletrail::app {

namespace {

constexpr int kAnswerTimeoutMs = 10000;
// A main application started here answers within this, or is said not to.
constexpr int kStartTries = 100;
constexpr auto kStartPoll = std::chrono::milliseconds(100);

bool startAgent(const std::vector<std::string>& profiles, Problem& problem) {
    const std::string agent = executableDirectory() + "/moletrail-agent";
    std::vector<std::string> arguments;
    for (const auto& id : profiles) {
        arguments.push_back("--up");
        arguments.push_back(id);
    }
    if (!launchApplication(agent, arguments)) {
        problem = {"cannot start " + agent};
        return false;
    }
    // Polls up to 100 times with a 100 ms sleep between tries, so a started agent gets about ten
    // seconds, plus each request's own time, to answer. The last failure's problem is replaced by
    // the message below.
    for (int tries = 0; tries < kStartTries; ++tries) {
        if (requestAgent("status", problem)) return true;
        std::this_thread::sleep_for(kStartPoll);
    }
    problem = {"the main application was started but does not answer"};
    return false;
}

}  // namespace

std::optional<nlohmann::json> requestAgent(const std::string& command, Problem& problem,
                                           const std::vector<std::string>& profiles) {
    std::string pathProblem;
    const auto paths = controlPaths(pathProblem);
    if (!paths) {
        problem = {pathProblem};
        return std::nullopt;
    }
    nlohmann::json request = {{"command", command}};
    if (!profiles.empty()) request["profiles"] = profiles;
    const auto line = exchangeLine(paths->socket, request.dump(), kAnswerTimeoutMs, problem);
    if (!line) return std::nullopt;
    auto answer = nlohmann::json::parse(*line, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        problem = {"the main application's answer is not understood"};
        return std::nullopt;
    }
    if (!answer.value("ok", false)) {
        problem = {answer.value("error", std::string("the main application refused"))};
        return std::nullopt;
    }
    return answer;
}

std::optional<nlohmann::json> requestStartingAgent(const std::string& command, Problem& problem,
                                                   const std::vector<std::string>& profiles) {
    auto answer = requestAgent(command, problem, profiles);
    // Only an absent application leads to a start; any other failure, such as a refusal, is
    // returned as it is.
    if (answer || !problem.absent) return answer;
    if (!startAgent(profiles, problem)) return std::nullopt;
    // Without profiles, the start has already brought up the setting's profiles, so only the
    // status is asked. With profiles, the command is sent again so its answer tells why one stays
    // down.
    return profiles.empty() ? requestAgent("status", problem)
                            : requestAgent(command, problem, profiles);
}

std::optional<std::string> tellAgent(const std::string& command) {
    Problem problem;
    // A refusal or an unreadable answer gives its detail; an absent application gives none.
    if (requestAgent(command, problem) || problem.absent) return std::nullopt;
    return problem.detail;
}

}  // namespace moletrail::app
