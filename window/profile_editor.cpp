#include "window/profile_editor.h"

#include <charconv>
#include <tuple>

#include <nlohmann/json.hpp>

#include "app/control_paths.h"
#include "app/status_text.h"
#include "handover/text_encodings.h"
#include "platform/crypto/secure_buffer.h"
#include "platform/system/fd_io.h"
#include "platform/system/local_socket.h"
#include "platform/system/nonblocking_read.h"
#include "platform/system/process.h"
#include "profiles/profile_fields.h"
#include "profiles/qm_proxy.h"
#include "profiles/ssh_tunnel.h"
#include "profiles/tunnel_checks.h"

namespace moletrail {

namespace {

using nlohmann::json;

std::string textOf(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return "";
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number_integer()) return std::to_string(found->get<long long>());
    return "";
}

// A list of texts as one line, ", " between them.
std::string joinedTexts(const json& object, const char* key) {
    std::string joined;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return joined;
    for (const auto& item : *found) {
        if (item.is_string()) joined += (joined.empty() ? "" : ", ") + item.get<std::string>();
    }
    return joined;
}

// The forwards typed in one field, separated by spaces or commas.
std::vector<std::string> forwardsOf(const std::string& text) {
    std::vector<std::string> forwards;
    std::string word;
    for (const char c : text + " ") {
        if (c == ' ' || c == ',' || c == '\t') {
            if (!word.empty()) forwards.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    return forwards;
}

std::optional<int> numberOf(const std::string& text) {
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// What to show of the front end's words: for a failure, its own reason (the
// last "moletrail: " line; what it printed before may be a part that was
// done), else its first line.
std::string shownLine(const std::string& text, bool failed) {
    constexpr std::string_view kReason = "moletrail: ";
    if (failed) {
        for (std::size_t end = text.size(); end > 0;) {
            const std::size_t start = text.rfind('\n', end - 1);
            const std::size_t from = start == std::string::npos ? 0 : start + 1;
            const std::string line = text.substr(from, end - from);
            if (line.starts_with(kReason)) return line.substr(kReason.size());
            end = start == std::string::npos ? 0 : start;
        }
    }
    return firstLine(text);
}

constexpr auto kRetryControl = std::chrono::seconds(5);
// A connection that ended is tried again after this, not at once: an agent
// that takes the connection and closes it must not make both spin.
constexpr auto kReconnectControl = std::chrono::seconds(1);
// The longest secret sent on a child's standard input, with its line end.
constexpr std::size_t kMaxSecret = 4000;

// `password set|delete` for the profile's own secret, or for a key
// profile's server password.
std::vector<std::string> secretArguments(const char* verb, const std::string& id, bool server) {
    std::vector<std::string> arguments{"password", verb, id};
    if (server) arguments.push_back("--server");
    return arguments;
}

}  // namespace

std::optional<ProfileRow> profileRowFromList(std::string_view listEntryJson) {
    const json entry = json::parse(listEntryJson, nullptr, false);
    if (!entry.is_object() || textOf(entry, "proxy_id").empty()) return std::nullopt;
    ProfileRow row;
    row.id = textOf(entry, "proxy_id");
    row.inUse = entry.value("active", false);
    ProfileForm& form = row.form;
    form.name = textOf(entry, "name");
    form.host = textOf(entry, "ssh_host");
    form.port = textOf(entry, "ssh_port");
    form.user = textOf(entry, "ssh_user");
    form.auth = textOf(entry, "auth_method") == "1" ? "key" : "password";
    form.key = textOf(entry, "privatekey_path");
    form.proxy = "none";
    if (textOf(entry, "proxy_command") == "1") {
        const auto type = numberOf(textOf(entry, "proxy_command_type"));
        form.proxy = (type ? proxyTypeName(*type) : std::nullopt).value_or("socks5");
        form.proxyHost = textOf(entry, "proxy_command_host");
        form.proxyPort = textOf(entry, "proxy_command_port");
        form.proxyUser = textOf(entry, "proxy_command_username");
    }
    if (const auto tunnel = entry.find("tunnel"); tunnel != entry.end() && tunnel->is_object()) {
        form.localPort = textOf(*tunnel, "local_port");
        form.jump = textOf(*tunnel, "jump");
        form.socks = tunnel->value("socks", true) ? "on" : "off";
        form.localForwards = joinedTexts(*tunnel, "local_forwards");
        form.remoteForwards = joinedTexts(*tunnel, "remote_forwards");
    }
    row.hostKey = textOf(entry, "fingerprint");
    const std::string server = (form.user.empty() ? "" : form.user + "@") + form.host +
                               (form.port.empty() || form.port == "22" ? "" : ":" + form.port);
    row.title = form.name.empty() ? server : form.name;
    return row;
}

namespace {

// The tunnel's fields, checked by the code the front end checks them with:
// each field on its own, then the options as a whole with the profile.
std::optional<FormProblem> tunnelProblem(const ProfileForm& form, const QMProxy& profile) {
    TunnelOptions options;
    options.socks = form.socks != "off";
    if (!form.localPort.empty()) {
        const auto port = numberOf(form.localPort);
        if (!port || *port < 1 || *port > 65535) {
            return FormProblem{"local-port", "'" + form.localPort + "' is not a port number"};
        }
        options.localPort = *port;
    }
    const bool shared = QMProxy::isShareSOCKS() || boolValue(profile.lan_share());
    for (const auto& [field, text, into] :
         {std::tuple{"local-forwards", &form.localForwards, &options.localForwards},
          std::tuple{"remote-forwards", &form.remoteForwards, &options.remoteForwards}}) {
        for (const auto& forward : forwardsOf(*text)) {
            std::string problem;
            if (!parseForward(forward, shared, problem)) return FormProblem{field, problem};
            into->push_back(forward);
        }
    }
    if (!form.jump.empty()) {
        std::string problem;
        if (!parseJump(form.jump, problem)) return FormProblem{"jump", problem};
        options.jump = form.jump;
    }
    if (const auto problem = storedTunnelProblem(profile, options)) {
        return FormProblem{"socks", *problem};
    }
    return std::nullopt;
}

}  // namespace

std::optional<FormProblem> formProblem(const ProfileForm& form,
                                       const std::optional<std::string>& id) {
    // What the front end reads from its standard input: one line, of what a
    // pipe holds at the least.
    const auto inputProblem = [](const std::string& text) -> std::optional<std::string> {
        if (text.find('\n') != std::string::npos) return "a password cannot hold a line break";
        if (text.size() > kMaxSecret) return "a password of over 4000 bytes is not taken";
        return std::nullopt;
    };
    if (const auto problem = inputProblem(form.proxyPassword)) {
        return FormProblem{"proxy-password", *problem};
    }
    ProfileChanges changes;
    changes.host = form.host;
    // A profile may name no user (ssh then logs in as the local one).
    if (!form.user.empty()) changes.user = form.user;
    changes.auth = form.auth;
    changes.proxy = form.proxy;
    const auto port = numberOf(form.port);
    if (!port) return FormProblem{"port", "'" + form.port + "' is not a port number"};
    changes.port = *port;
    // The key is found by the front end, which knows the imported keys.
    if (form.auth == "key") {
        if (form.key.empty()) return FormProblem{"key", "choose a key for key authentication"};
        changes.key = ProfileKey{form.key, ""};
    }
    if (form.proxy != "none") {
        changes.proxyHost = form.proxyHost;
        const auto proxyPort = numberOf(form.proxyPort);
        if (!proxyPort) {
            return FormProblem{"proxy-port", "'" + form.proxyPort + "' is not a port number"};
        }
        changes.proxyPort = *proxyPort;
        changes.proxyUser = form.proxyUser;
        if (!form.proxyPassword.empty()) changes.proxyPassword = form.proxyPassword;
    }
    std::unique_ptr<QMProxy> profile;
    if (id) {
        if (auto stored = QMProxy::getProxyServers()) {
            for (auto& candidate : *stored) {
                if (fieldText(candidate->proxy_id()) == *id) profile = std::move(candidate);
            }
        }
    }
    if (!profile) profile = std::make_unique<QMProxy>();
    if (const auto problem = applyProfileChanges(*profile, changes)) {
        return FormProblem{problem->field, problem->message};
    }
    return tunnelProblem(form, *profile);
}

std::vector<std::string> saveArguments(const ProfileForm& form,
                                       const std::optional<std::string>& id) {
    std::vector<std::string> arguments{"profile"};
    if (id) {
        arguments.insert(arguments.end(), {"edit", *id, "--name", form.name});
    } else {
        arguments.push_back("add");
        if (!form.name.empty()) arguments.insert(arguments.end(), {"--name", form.name});
    }
    arguments.insert(arguments.end(),
                     {"--host", form.host, "--port", form.port, "--auth", form.auth});
    if (!form.user.empty()) arguments.insert(arguments.end(), {"--user", form.user});
    if (form.auth == "key") arguments.insert(arguments.end(), {"--key", form.key});
    if (form.proxy != "none") {
        arguments.insert(arguments.end(), {"--proxy", form.proxy, "--proxy-host", form.proxyHost,
                                           "--proxy-port", form.proxyPort});
        if (id || !form.proxyUser.empty()) {
            arguments.insert(arguments.end(), {"--proxy-user", form.proxyUser});
        }
        if (!form.proxyPassword.empty()) arguments.push_back("--proxy-password-stdin");
    } else if (id) {
        arguments.insert(arguments.end(), {"--proxy", "none"});
    }
    // The tunnel's fields replace what the profile had.
    if (id) arguments.push_back("--no-forwards");
    for (const auto& [option, text] : {std::pair{"--local-forward", &form.localForwards},
                                       std::pair{"--remote-forward", &form.remoteForwards}}) {
        for (const auto& forward : forwardsOf(*text))
            arguments.insert(arguments.end(), {option, forward});
    }
    if (id || !form.localPort.empty()) {
        arguments.insert(arguments.end(),
                         {"--local-port", form.localPort.empty() ? "default" : form.localPort});
    }
    if (id || !form.jump.empty()) arguments.insert(arguments.end(), {"--jump", form.jump});
    if (form.socks == "off") {
        arguments.push_back("--no-socks");
    } else if (id) {
        arguments.push_back("--socks");
    }
    return arguments;
}

ProfileEditor::ProfileEditor(EventLoop& loop, std::string frontEnd)
    : loop_(loop), frontEnd_(std::move(frontEnd)) {}

bool ProfileEditor::open() {
    window_ = ProfileWindow::open(ProfileWindow::Events{
        [this](const auto& id, const ProfileForm& form) { save(id, form); },
        [this](const std::string& id) {
            act({"profile", "remove", id});
        },
        [this](const std::string& id) {
            act({"profile", "use", id}, {}, id);
        },
        // The front end answers with the whole status; the state line
        // below shows the tunnel's progress.
        [this](const std::string& id) {
            act({"up", id}, {}, id, "Connecting");
        },
        [this](const std::string& id) {
            act({"down", id}, {}, id, "Disconnected");
        },
        [this](const std::string& id, const std::string& secret, bool server) {
            // The front end reads one line: a secret of more would be cut.
            if (secret.find('\n') != std::string::npos || secret.size() > kMaxSecret) {
                window_->showOutcome(secret.size() > kMaxSecret
                                         ? "a password of over 4000 bytes is not taken"
                                         : "a password cannot hold a line break",
                                     true);
                return;
            }
            std::string line = secret + "\n";
            const WipeOnExit wipeLine(line);
            act(secretArguments("set", id, server), line, id);
        },
        [this](const std::string& id, bool server) {
            act(secretArguments("delete", id, server), {}, id);
        },
        [this](const std::string& id) {
            act({"profile", "forget-host-key", id}, {}, id);
        },
        [this] { loop_.quit(0); },
    });
    if (!window_) return false;
    refresh();
    follow();
    return true;
}

ProfileEditor::Outcome ProfileEditor::run(const std::vector<std::string>& arguments,
                                          std::string_view input) {
    ChildOptions options;
    options.program = frontEnd_;
    options.arguments = arguments;
    options.environment = currentEnvironment();
    options.captureOutput = true;
    const ChildRun child = runChild(options, input);
    if (!child.started) return {false, "cannot run " + frontEnd_};
    return {child.exitStatus == 0, child.output};
}

void ProfileEditor::refresh(const std::optional<std::string>& choose) {
    const Outcome listed = run({"profile", "list", "--json"});
    std::vector<ProfileRow> rows;
    const json list = json::parse(listed.output, nullptr, false);
    if (!listed.ok || !list.is_array()) {
        window_->showOutcome(shownLine(listed.output, true), true);
    } else {
        names_.clear();
        for (const json& entry : list) {
            auto row = profileRowFromList(entry.dump());
            if (!row) continue;
            if (!row->form.name.empty()) names_[row->id] = row->form.name;
            rows.push_back(std::move(*row));
        }
    }
    std::vector<std::string> keys;
    const json keyList = json::parse(run({"key", "list", "--json"}).output, nullptr, false);
    if (keyList.is_array()) {
        for (const json& key : keyList) {
            if (const std::string name = textOf(key, "key_name"); !name.empty()) {
                keys.push_back(name);
            }
        }
    }
    window_->showProfiles(rows, keys, choose);
}

void ProfileEditor::act(const std::vector<std::string>& arguments, std::string_view input,
                        const std::optional<std::string>& choose, const std::string& done) {
    const Outcome outcome = run(arguments, input);
    refresh(choose);
    window_->showOutcome(
        outcome.ok && !done.empty() ? done : shownLine(outcome.output, !outcome.ok), !outcome.ok);
}

void ProfileEditor::save(const std::optional<std::string>& id, const ProfileForm& form) {
    if (const auto problem = formProblem(form, id)) {
        window_->showOutcome(problem->message, true, problem->field);
        return;
    }
    std::string input = form.proxyPassword.empty() ? "" : form.proxyPassword + "\n";
    const WipeOnExit wipeInput(input);
    const Outcome outcome = run(saveArguments(form, id), input);
    // `profile add` prints the new profile's id; choose it.
    std::optional<std::string> chosen = id;
    if (outcome.ok && !id) chosen = firstLine(outcome.output);
    refresh(chosen);
    window_->showOutcome(outcome.ok ? "Saved." : shownLine(outcome.output, true), !outcome.ok);
}

// The state comes from the control socket's watch: one status line at each
// change. Without a main application, it is looked for again every 5 s.
void ProfileEditor::follow() {
    retry_.cancel();
    controlWatch_.cancel();
    received_.clear();
    std::string pathProblem;
    Problem problem;
    const auto paths = app::controlPaths(pathProblem);
    if (paths) control_ = connectLocal(paths->socket, problem);
    if (!paths || !control_ || !writeAll(control_.get(), "{\"command\":\"watch\"}\n")) {
        control_.reset();
        window_->showState("Moletrail is not running. Use a profile, or run 'moletrail up'.");
        retry_ = loop_.after(kRetryControl, [this] { follow(); });
        return;
    }
    controlWatch_ = loop_.watch(control_.get(), [this] { stateLine(); });
}

void ProfileEditor::stateLine() {
    bool ended = false;
    received_ += readAvailable(control_.get(), 64u << 10, ended);
    for (std::size_t end; (end = received_.find('\n')) != std::string::npos;) {
        const json answer = json::parse(received_.substr(0, end), nullptr, false);
        received_.erase(0, end + 1);
        if (!answer.is_object() || !answer.contains("status")) continue;
        window_->showState(app::answerText(answer, [this](const std::string& id) {
            const auto found = names_.find(id);
            return found == names_.end() ? std::string() : found->second;
        }));
    }
    // A line that long is no status; the main application ended, or went.
    if (ended || received_.size() > (64u << 10)) {
        controlWatch_.cancel();
        control_.reset();
        retry_ = loop_.after(kReconnectControl, [this] { follow(); });
    }
}

}  // namespace moletrail
