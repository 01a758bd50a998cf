/*
 * Turns the control protocol's status JSON, and a tunnel's TunnelStatus, into text for people.
 * statusText writes one tunnel's block of lines and passes the protocol's times through
 * localTimeText; answerText puts the block of the profile in use first and then the other tunnels
 * that are not stopped; stateLogLine builds the single line logged on a change of state. A missing
 * or null JSON field reads as empty, and most optional lines are left out when their field is
 * empty.
 */
#include "app/status_text.h"

#include <ctime>
#include <sstream>

#include "app/reason.h"
#include "platform/model/utf8.h"

namespace moletrail::app {

std::string localTimeText(const std::string& isoUtc) {
    std::tm parts{};
    // strptime stops after the seconds and returns where the rest begins, or null when the text
    // does not fit the pattern; the text then comes back unchanged.
    const char* end = ::strptime(isoUtc.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    if (!end) return isoUtc;
    // The milliseconds are dropped: people read seconds.
    if (*end == '.') {
        // Skips the dot and then every digit after it, so "...:37.123Z" leaves `end` at "Z".
        do ++end;
        while (*end >= '0' && *end <= '9');
    }
    // Only a trailing "Z" is taken as UTC; an offset such as "+01:00" or any other tail returns
    // the input as it is.
    if (std::string_view(end) != "Z") return isoUtc;
    // timegm reads the parts as UTC; mktime would read them in the local zone.
    const std::time_t seconds = ::timegm(&parts);
    std::tm local{};
    ::tzset();
    if (!::localtime_r(&seconds, &local)) return isoUtc;
    char text[64];
    // strftime gives 0 when the text does not fit the 64 bytes.
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local) == 0) return isoUtc;
    return text;
}

std::string statusText(const nlohmann::json& status,
                       const std::function<std::string(const std::string&)>& nameOf) {
    // A missing or null field gives "", a string gives its text, and any other value gives its
    // JSON text, so an attempts count of 3 prints as "3".
    const auto field = [&](const char* name) -> std::string {
        if (!status.contains(name)) return "";
        const auto& value = status.at(name);
        return value.is_null() ? "" : value.is_string() ? value.get<std::string>() : value.dump();
    };
    const std::string state = field("state");
    std::ostringstream out;
    out << state;
    if (!field("reason").empty()) out << ": " << field("reason");
    if (!field("waiting_for").empty()) {
        out << " (waiting for your " << field("waiting_for") << " in the dialog)";
    }
    out << '\n';
    if (!field("message").empty()) out << "  " << visibleText(field("message")) << '\n';
    // A reason that waiting alone does not mend says what to do.
    if (const auto reason = reasonOfCode(field("reason")); reason && state != "connected") {
        if (const std::string_view wayOut = rowOf(*reason).forCli; !wayOut.empty()) {
            out << "  " << wayOut << '\n';
        }
    }
    if (status.contains("profile") && status["profile"].is_object()) {
        const auto& profile = status["profile"];
        const std::string id = profile.value("proxy_id", "");
        const std::string destination = visibleText(profile.value("destination", ""));
        // With a name the line reads "name (destination)"; without one it reads "destination
        // (id)".
        const std::string name = nameOf(id);
        out << "  profile:    "
            << (name.empty() ? destination + " (" + visibleText(id) + ")"
                             : visibleText(name) + " (" + destination + ")")
            << '\n';
    }
    // A stopped agent listens nowhere and tries nothing: the last attempt's
    // port and count would only mislead.
    const bool stopped = state == "stopped";
    if (!stopped && !field("socks").empty()) {
        out << "  SOCKS:      " << field("socks")
            << (status.value("share", false) ? " (shared on all interfaces)" : "") << '\n';
        // The form for programs' proxy settings: socks5h resolves names
        // through the tunnel.
        out << "  proxy URL:  socks5h://" << field("socks") << '\n';
    }
    if (!stopped && !field("host_key").empty()) {
        out << "  host key:   " << visibleText(field("host_key"))
            << (status.value("host_key_new", false) ? " (new: first recorded on this connection)"
                                                    : "")
            << '\n';
    }
    // Printed even without a "since" field: strptime fails on "", so the value stays empty.
    out << "  since:      " << localTimeText(field("since")) << '\n';
    if (!stopped) out << "  attempts:   " << field("attempts") << '\n';
    if (!field("next_retry").empty()) {
        out << "  next retry: " << localTimeText(field("next_retry")) << '\n';
    }
    return out.str();
}

std::string answerText(const nlohmann::json& answer,
                       const std::function<std::string(const std::string&)>& nameOf) {
    // Anything but an object with a "status" gives no text at all.
    if (!answer.is_object() || !answer.contains("status")) return "";
    const auto idOf = [](const nlohmann::json& status) {
        return status.contains("profile") && status["profile"].is_object()
                   ? status["profile"].value("proxy_id", "")
                   : std::string();
    };
    const auto& status = answer["status"];
    std::string text = statusText(status, nameOf);
    if (!answer.contains("tunnels") || !answer["tunnels"].is_array()) return text;
    const std::string inUse = idOf(status);
    for (const auto& tunnel : answer["tunnels"]) {
        if (!tunnel.is_object() || tunnel.value("state", "") == "stopped") continue;
        // The profile in use is already shown; when the status has no profile, inUse is "" and
        // tunnels without a proxy id are skipped too.
        if (idOf(tunnel) == inUse) continue;
        text += "\n" + statusText(tunnel, nameOf);
    }
    return text;
}

std::string stateLogLine(const TunnelStatus& status, WallClock::time_point now) {
    std::string line = std::string("State: ") + stateName(status.state);
    if (status.state == TunnelState::kConnecting) line += " to " + status.destination;
    if (!status.waitingFor.empty())
        line += ", waiting for the " + status.waitingFor + " in a dialog";
    if (status.reason != Reason::kNone) line += std::string(" (") + reasonCode(status.reason) + ")";
    if (!status.message.empty()) line += ": " + status.message;
    if (status.state == TunnelState::kConnected) {
        // Port 0 means the tunnel has no SOCKS listener, only forwards.
        line += (status.port ? "; SOCKS proxy on 127.0.0.1:" + std::to_string(status.port)
                             : std::string("; forwards ready")) +
                " through " + status.destination;
        if (status.share) {
            line += " (shared: anyone on this machine's networks can use it, without a password)";
        }
    } else if (status.nextRetry) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(*status.nextRetry - now);
        // Rounds to the nearest second: 3499 ms gives 3 s and 3500 ms gives 4 s; an overdue wait
        // of -700 ms gives (-200)/1000 = 0.
        line += "; next attempt in " + std::to_string((wait.count() + 500) / 1000) + " s";
    }
    return line;
}

}  // namespace moletrail::app
