// The desktop's proxy settings: GNOME's (GSettings org.gnome.system.proxy)
// and KDE's ([Proxy Settings] in kioslaverc), read and written key by key,
// so that a caller can point them at a local SOCKS proxy and later put back
// exactly what was there. The GIO code is a module, loaded only when the
// settings are to be touched; it runs on the caller's GLib main context.
//
// A setting is named "gnome:SCHEMA:KEY" or "kde:GROUP:KEY". Its value is
// text in the store's own form (GVariant text for GSettings, the file's
// text for KDE), so that what was read is written back unchanged; none
// means the key holds no value of the user's (GSettings' default, no entry
// in the file).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moletrail {

struct ProxySetting {
    std::string key;
    std::optional<std::string> value;
    bool operator==(const ProxySetting&) const = default;
};

enum class DesktopProxyKind { kSocks, kAutoConfig };

class DesktopProxy {
  public:
    // The desktops whose settings are there to change.
    struct Stores {
        bool gnome = false;  // the org.gnome.system.proxy schema is installed
        bool kde = false;    // kioslaverc exists, or the session is KDE's
    };

    // Loads the module. None, with the reason in `problem`, when it is
    // missing or neither desktop's settings are there.
    static std::unique_ptr<DesktopProxy> open(std::string& problem);
    virtual ~DesktopProxy() = default;

    // What points the desktops present at SOCKS 127.0.0.1:`port` (every
    // protocol, the user's list of hosts to reach directly kept), or at the
    // proxy auto-config file `autoConfigUrl`.
    static std::vector<ProxySetting> ours(const Stores& stores, DesktopProxyKind kind, int port,
                                          const std::string& autoConfigUrl);
    // Whether ours() ever names `key`, for either desktop and either kind:
    // the settings this program changes, and so the only ones it puts back.
    static bool isOurs(const std::string& key);

    virtual Stores stores() const = 0;
    // The value now, as defined above. Reading does not wait on anything.
    virtual std::optional<std::string> read(const std::string& key) = 0;
    // Writes the settings in order, and tells the desktop's programs that
    // listen. `done` comes on the main context (perhaps before write()
    // returns) with the reason of a failure, or none.
    virtual void write(const std::vector<ProxySetting>& settings,
                       std::function<void(std::optional<std::string> problem)> done) = 0;
    // For a program about to end: runs the main context until the writes
    // under way are done and stored, for at most `limit`.
    virtual void finish(std::chrono::milliseconds limit) = 0;
    // The hosts the user reaches without a proxy (GNOME's ignore-hosts,
    // else KDE's NoProxyFor), as listed there.
    virtual std::vector<std::string> ignoredHosts() = 0;
};

}  // namespace moletrail
