// The profile window: a list of the profiles beside a form for the one
// chosen, the stored password, the server's recorded host key, and the
// tunnel's state. It shows what it is given and tells its owner what the
// person asked for; it decides nothing itself. It runs on the program's
// event loop (GLib's default main context).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moletrail {

// A profile's fields as the person sees and types them.
struct ProfileForm {
    std::string name;
    std::string host;
    std::string port;
    std::string user;
    std::string auth;   // "password" or "key"
    std::string key;    // an imported key's name, or a key file's path
    std::string proxy;  // "none", "socks5", "socks4", "http" or "socks"
    std::string proxyHost;
    std::string proxyPort;
    std::string proxyUser;
    std::string proxyPassword;  // empty: unchanged
    // What the tunnel carries besides its SOCKS proxy.
    std::string localPort;       // its own SOCKS port; empty: the global one
    std::string localForwards;   // [BIND:]PORT:HOST:HOSTPORT, separated by spaces or commas
    std::string remoteForwards;  // the same
    std::string jump;            // [USER@]HOST[:PORT]; empty: none
    std::string socks = "on";    // "on" or "off": whether it offers SOCKS
};

struct ProfileRow {
    std::string id;
    std::string title;  // the name, or the server when there is none
    bool inUse = false;
    ProfileForm form;
    std::string hostKey;  // the recorded fingerprint, empty when none
};

class ProfileWindow {
  public:
    struct Events {
        // Save the form: `id` is the profile's, none for a new one.
        std::function<void(const std::optional<std::string>& id, const ProfileForm&)> save;
        std::function<void(const std::string& id)> remove;
        std::function<void(const std::string& id)> use;
        // Bring the profile's tunnel up, or down, beside the others.
        std::function<void(const std::string& id)> connect;
        std::function<void(const std::string& id)> disconnect;
        // The profile's own secret, or (`server`) a key profile's server
        // password.
        std::function<void(const std::string& id, const std::string& secret, bool server)>
            storeSecret;
        std::function<void(const std::string& id, bool server)> deleteSecret;
        std::function<void(const std::string& id)> forgetHostKey;
        std::function<void()> closed;
    };
    // Opens the window on the display; none when there is no display.
    static std::unique_ptr<ProfileWindow> open(Events events);
    virtual ~ProfileWindow() = default;

    // The list, keeping the chosen profile chosen when it is still there
    // (`choose` chooses that one instead). `keys` fill the key chooser.
    virtual void showProfiles(const std::vector<ProfileRow>& rows,
                              const std::vector<std::string>& keys,
                              const std::optional<std::string>& choose) = 0;
    // The tunnel's state in words.
    virtual void showState(const std::string& text) = 0;
    // The outcome of the last request: a message, and for a refused form
    // the field it concerns ("host", "proxy-port" ...), shown beside it.
    virtual void showOutcome(const std::string& message, bool failed,
                             const std::string& field = "") = 0;
};

// Puts `text` on the desktop's clipboard and keeps it there (a clipboard
// holds only what a running program offers) until another program takes
// the clipboard or `limit` has passed. False without a display.
bool keepOnClipboard(const std::string& text, std::chrono::seconds limit);

}  // namespace moletrail
