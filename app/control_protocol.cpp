/*
 * Encodes tunnel statuses as JSON and dispatches one-line JSON requests to a ControlTarget.
 * answerRequest checks "command" and the optional "profiles" list, then calls the matching target
 * method. It answers either with a refusal ({"ok": false, "error": ...}) or with statusLine, which
 * holds the target's status plus each entry of tunnels(), every one built by statusJson. isoTime
 * writes times in UTC with milliseconds; orNull turns empty texts into JSON null.
 */
#include "app/control_protocol.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

#include "app/json_text.h"

namespace moletrail::app {

namespace {

// One line; text that is not UTF-8 (a line of ssh's log) is replaced, not
// refused.
std::string dumpLine(const nlohmann::ordered_json& json) {
    return jsonText(json);
}

// An empty text becomes null, so clients see no value instead of an empty string.
nlohmann::ordered_json orNull(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
}

}  // namespace

std::string isoTime(WallClock::time_point time) {
    // Works in whole milliseconds: 1700000000123 ms gives 1700000000 seconds and the fraction
    // ".123Z".
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    // The 32-byte buffer holds the 19 characters this format yields; the fraction adds 5 more.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(milliseconds % 1000));
    return std::string(text) + fraction;
}

nlohmann::ordered_json statusJson(const TunnelStatus& status, pid_t pid) {
    nlohmann::ordered_json json;
    json["state"] = stateName(status.state);
    json["reason"] = orNull(reasonCode(status.reason));
    json["message"] = orNull(status.message);
    if (status.profileId.empty()) {
        json["profile"] = nullptr;
    } else {
        json["profile"] = {{"proxy_id", status.profileId}, {"destination", status.destination}};
    }
    json["socks"] = status.port > 0
                        ? nlohmann::ordered_json("127.0.0.1:" + std::to_string(status.port))
                        : nlohmann::ordered_json();
    json["share"] = status.share;
    json["since"] = isoTime(status.since);
    json["waiting_for"] = orNull(status.waitingFor);
    json["host_key"] = orNull(status.hostKey);
    json["host_key_new"] = status.hostKeyNew;
    json["attempts"] = status.attempts;
    json["next_retry"] =
        status.nextRetry ? nlohmann::ordered_json(isoTime(*status.nextRetry)) : nullptr;
    json["pid"] = pid;
    return json;
}

std::string statusLine(const ControlTarget& target, pid_t pid) {
    nlohmann::ordered_json answer;
    answer["ok"] = true;
    answer["status"] = statusJson(target.status(), pid);
    answer["tunnels"] = nlohmann::ordered_json::array();
    for (const auto& tunnel : target.tunnels())
        answer["tunnels"].push_back(statusJson(tunnel, pid));
    return dumpLine(answer);
}

std::string refusal(const std::string& error) {
    nlohmann::ordered_json answer;
    answer["ok"] = false;
    answer["error"] = error;
    return dumpLine(answer);
}

namespace {

// The "profiles" of a request: none, or a list of texts.
std::optional<std::vector<std::string>> profilesOf(const nlohmann::json& request) {
    std::vector<std::string> profiles;
    const auto field = request.find("profiles");
    // A missing field is an empty list, which each command reads as its default set. A non-array,
    // or any element that is not a string, gives none, and the caller refuses the whole request.
    if (field == request.end()) return profiles;
    if (!field->is_array()) return std::nullopt;
    for (const auto& id : *field) {
        if (!id.is_string()) return std::nullopt;
        profiles.push_back(id.get<std::string>());
    }
    return profiles;
}

}  // namespace

std::string answerRequest(const std::string& line, ControlTarget& target, pid_t pid,
                          bool* subscribe) {
    const auto request = nlohmann::json::parse(line, nullptr, false);
    // find is only called on an object; otherwise command is end(), and the check below refuses
    // discarded, non-object and command-less requests alike.
    const auto command = request.is_object() ? request.find("command") : request.end();
    if (request.is_discarded() || !request.is_object() || command == request.end() ||
        !command->is_string()) {
        return refusal("a request is one JSON object with a \"command\" text");
    }
    const auto profiles = profilesOf(request);
    if (!profiles) return refusal("\"profiles\" is a list of profile ids");
    const std::string name = *command;
    std::optional<std::string> refused;
    // Only up, down and reconnect can be refused by the target; the other known commands answer
    // with the status.
    if (name == "up") {
        refused = target.up(*profiles);
    } else if (name == "down") {
        refused = target.down(*profiles);
    } else if (name == "reconnect") {
        refused = target.reconnect(*profiles);
    } else if (name == "use") {
        target.useActivatedProfile();
    } else if (name == "wake") {
        target.wake();
    } else if (name == "settings") {
        target.settingsChanged();
    } else if (name == "secret") {
        target.secretChanged();
    } else if (name == "quit") {
        target.quit();
    } else if (name == "watch") {
        // watch sets the flag only when the caller passed one, and otherwise answers like status.
        if (subscribe) *subscribe = true;
    } else if (name != "status") {
        return refusal("unknown command '" + name +
                       "' (status, watch, up, down, reconnect, use, wake, settings, secret, quit)");
    }
    // Even after a change such as quit, the answer is the status read after the call.
    if (refused) return refusal(*refused);
    return statusLine(target, pid);
}

}  // namespace moletrail::app
