#include "window/profile_editor.h"

#include <charconv>
#include <tuple>

#include <nlohmann/json.hpp>

#include "app/agent_client.h"
#include "app/control_paths.h"
#include "app/status_text.h"
#include "handover/text_encodings.h"
#include "platform/crypto/secure_buffer.h"
#include "platform/system/fd_io.h"
#include "platform/system/local_socket.h"
#include "platform/system/nonblocking_read.h"
#include "profiles/service/key_choice.h"
#include "profiles/service/stored_lists.h"
#include "profiles/ssh_tunnel.h"
#include "profiles/tunnel_checks.h"

namespace moletrail {

namespace {

using nlohmann::json;

// A list of texts as one line, ", " between them.
std::string joined(const std::vector<std::string>& texts) {
    std::string line;
    for (const auto& text : texts) line += (line.empty() ? "" : ", ") + text;
    return line;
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

// The port typed in `field`; throws, naming the field, when it is none.
int portOf(const std::string& text, const char* field) {
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || number < 1 || number > 65535) {
        throw ProfileError("'" + text + "' is not a port number", field);
    }
    return number;
}

// The tunnel's fields as options; each forward and the jump host are read
// here, where the field they stand in is known.
TunnelOptions tunnelOf(const ProfileForm& form) {
    TunnelOptions options;
    options.socks = form.socks != "off";
    if (!form.localPort.empty()) options.localPort = portOf(form.localPort, "local-port");
    for (const auto& [field, text, into] :
         {std::tuple{"local-forwards", &form.localForwards, &options.localForwards},
          std::tuple{"remote-forwards", &form.remoteForwards, &options.remoteForwards}}) {
        for (const auto& forward : forwardsOf(*text)) {
            // Whether the bind address may reach other machines depends on
            // the profile's sharing, which the service checks with the rest.
            std::string problem;
            if (!parseForward(forward, true, problem)) throw ProfileError(problem, field);
            into->push_back(forward);
        }
    }
    if (!form.jump.empty()) {
        std::string problem;
        if (!parseJump(form.jump, problem)) throw ProfileError(problem, "jump");
        options.jump = form.jump;
    }
    return options;
}

// The form's fields as changes: the whole of a stored profile's (`edit`),
// or what a new one is given.
ProfileChanges changesOf(const ProfileForm& form, bool edit) {
    ProfileChanges changes;
    changes.host = form.host;
    changes.port = portOf(form.port, "port");
    // A profile may name no user (ssh then logs in as the local one).
    if (!form.user.empty()) changes.user = form.user;
    changes.auth = form.auth;
    if (form.auth == "key") {
        if (form.key.empty()) throw ProfileError("choose a key for key authentication", "key");
        changes.key = keyNamed(form.key);
    }
    if (form.proxy == "none") {
        if (edit) changes.proxy = "none";
        return changes;
    }
    changes.proxy = form.proxy;
    changes.proxyHost = form.proxyHost;
    changes.proxyPort = portOf(form.proxyPort, "proxy-port");
    if (edit || !form.proxyUser.empty()) changes.proxyUser = form.proxyUser;
    if (!form.proxyPassword.empty()) {
        // ssh's helpers answer with one line.
        if (form.proxyPassword.find('\n') != std::string::npos) {
            throw ProfileError("a password cannot hold a line break", "proxy-password");
        }
        changes.proxyPassword = form.proxyPassword;
    }
    return changes;
}

constexpr auto kRetryControl = std::chrono::seconds(5);
// A connection that ended is tried again after this, not at once: an agent
// that takes the connection and closes it must not make both spin.
constexpr auto kReconnectControl = std::chrono::seconds(1);

// The stored profiles and keys as the window lists them.
struct Listing {
    std::vector<ProfileRow> rows;
    std::vector<std::string> keys;
    std::optional<std::string> problem;  // why the store could not be read
};

Listing listing(const ProfileService& service) {
    Listing listed;
    try {
        for (const ProfileEntry& entry : service.list()) listed.rows.push_back(profileRow(entry));
        for (const auto& key : loadKeys()) {
            if (const std::string name = fieldText(key->key_name()); !name.empty()) {
                listed.keys.push_back(name);
            }
        }
    } catch (const ProfileError& error) {
        listed.problem = error.what();
    }
    return listed;
}

}  // namespace

ProfileRow profileRow(const ProfileEntry& entry) {
    const QMProxy& profile = *entry.profile;
    ProfileRow row;
    row.id = fieldText(profile.proxy_id());
    row.inUse = entry.inUse;
    ProfileForm& form = row.form;
    form.name = entry.name;
    form.host = fieldText(profile.ssh_host());
    form.port = std::to_string(profile.ssh_port() ? integerValue(profile.ssh_port()) : 22);
    form.user = fieldText(profile.ssh_user());
    form.auth = integerValue(profile.auth_method()) == 1 ? "key" : "password";
    form.key = fieldText(profile.privatekey_path());
    form.proxy = "none";
    if (boolValue(profile.proxy_command())) {
        form.proxy = proxyTypeName(integerValue(profile.proxy_command_type())).value_or("socks5");
        form.proxyHost = fieldText(profile.proxy_command_host());
        form.proxyPort = fieldText(profile.proxy_command_port());
        form.proxyUser = fieldText(profile.proxy_command_username());
    }
    const TunnelOptions& tunnel = entry.tunnel;
    form.localPort = tunnel.localPort ? std::to_string(*tunnel.localPort) : "";
    form.jump = tunnel.jump;
    form.socks = tunnel.socks ? "on" : "off";
    form.localForwards = joined(tunnel.localForwards);
    form.remoteForwards = joined(tunnel.remoteForwards);
    row.hostKey = fieldText(profile.fingerprint());
    const std::string server = (form.user.empty() ? "" : form.user + "@") + form.host +
                               (form.port == "22" ? "" : ":" + form.port);
    row.title = form.name.empty() ? server : form.name;
    return row;
}

ProfileOutcome saveForm(const ProfileService& service, const ProfileForm& form,
                        const std::optional<std::string>& id) {
    const TunnelOptions tunnel = tunnelOf(form);
    if (!id) return service.add(changesOf(form, false), form.name, tunnel);
    ProfileEdit edit;
    edit.fields = changesOf(form, true);
    edit.name = form.name;
    // The tunnel's fields replace what the profile had.
    edit.tunnel = [tunnel](const TunnelOptions&) { return tunnel; };
    return service.edit(*id, edit);
}

ProfileEditor::ProfileEditor(EventLoop& loop)
    : loop_(loop), service_(app::tellAgent), worker_(loop) {}

bool ProfileEditor::open() {
    using Service = const ProfileService&;
    window_ = ProfileWindow::open(ProfileWindow::Events{
        [this](const std::optional<std::string>& id, const ProfileForm& form) {
            // A new profile is chosen once it is added.
            change([id, form](Service service) { return saveForm(service, form, id); }, "Saved.");
        },
        [this](const std::string& id) {
            change([id](Service service) { return service.remove(id, false, ""); });
        },
        [this](const std::string& id) {
            change([id](Service service) { return service.use(id); });
        },
        // The state line below shows the tunnel's progress.
        [this](const std::string& id) {
            act([id](Service) {
                Problem problem;
                if (app::requestStartingAgent("up", problem, {id}))
                    return Shown::done("Connecting", false);
                return Shown::refused(problem.detail);
            });
        },
        [this](const std::string& id) {
            act([id](Service) {
                Problem problem;
                if (app::requestAgent("down", problem, {id}))
                    return Shown::done("Disconnected", false);
                return Shown::refused(problem.absent ? "Moletrail is not running."
                                                     : problem.detail);
            });
        },
        [this](const std::string& id, const std::string& secret, bool server) {
            const SecretOwner owner = server ? SecretOwner::kServer : SecretOwner::kProfile;
            change([id, secret = SecureString(secret), owner](Service service) {
                return service.storeSecret(id, owner, [&secret](const std::string&) {
                    return std::string(secret.view());
                });
            });
        },
        [this](const std::string& id, bool server) {
            const SecretOwner owner = server ? SecretOwner::kServer : SecretOwner::kProfile;
            change([id, owner](Service service) { return service.deleteSecret(id, owner); });
        },
        [this](const std::string& id) {
            change([id](Service service) { return service.forgetHostKey(id); });
        },
        [this] { loop_.quit(0); },
    });
    if (!window_) return false;
    act({});
    follow();
    return true;
}

void ProfileEditor::act(Change change) {
    worker_.run([this, service = service_, change = std::move(change)] {
        std::optional<Shown> shown;
        if (change) shown = change(service);
        std::optional<Listing> listed;
        if (!shown || shown->stored) listed = listing(service);
        return [this, shown, listed = std::move(listed)] {
            if (listed) {
                names_.clear();
                for (const ProfileRow& row : listed->rows) {
                    if (!row.form.name.empty()) names_[row.id] = row.form.name;
                }
                std::optional<std::string> chosen;
                if (shown && !shown->chosen.empty()) chosen = shown->chosen;
                window_->showProfiles(listed->rows, listed->keys, chosen);
                if (listed->problem) return window_->showOutcome(*listed->problem, true);
            }
            if (shown) window_->showOutcome(shown->message, shown->failed, shown->field);
            // Connect may have started the main application: its state is
            // looked for now, not at the next retry.
            if (!control_) follow();
        };
    });
}

void ProfileEditor::change(std::function<ProfileOutcome(const ProfileService&)> change,
                           std::string done) {
    act([change = std::move(change), done = std::move(done)](const ProfileService& service) {
        try {
            const ProfileOutcome outcome = change(service);
            if (outcome.failure) return Shown::partly(*outcome.failure, outcome.id);
            std::string message =
                done.empty() && !outcome.said.empty() ? outcome.said.front() : done;
            for (const auto& warning : outcome.warnings) message += " (" + warning + ")";
            return Shown::done(message, true, outcome.id);
        } catch (const ProfileError& error) {
            return Shown::refused(error.what(), error.field());
        } catch (const std::exception& error) {
            return Shown::refused(error.what());
        }
    });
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
