/*
 * Implements DesktopProxy on top of the desktop module's proxy entries. open loads the module,
 * learns which stores exist (GNOME's settings schema, KDE's kioslaverc), and wraps the handle in
 * ModuleProxy. ModuleProxy forwards each call through C callbacks that fill a C++ value through
 * the data pointer. ours builds the list of keys and values that points the desktop at our SOCKS
 * port or auto-config URL. isOurs tells whether a key belongs to that list.
 */
#include "platform/desktop/desktop_proxy.h"

#include "platform/desktop/desktop_module.h"

namespace moletrail {

namespace {

// GVariant text of a string: single quotes, with \ and ' escaped.
std::string variantText(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        // For example, a'b\c becomes 'a\'b\\c'.
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

class ModuleProxy final : public DesktopProxy {
  public:
    ModuleProxy(const DesktopModule::Proxy& module, DesktopModule::ProxyHandle* handle,
                Stores stores)
        : module_(module), handle_(handle), stores_(stores) {}
    // The destructor is the one place the module handle is closed. Every ModuleProxy therefore
    // owns its handle exactly once.
    ~ModuleProxy() override { module_.close(handle_); }

    Stores stores() const override { return stores_; }

    std::optional<std::string> read(const std::string& key) override {
        std::optional<std::string> value;
        // toText runs only when the key holds a value of the user's. Otherwise the value stays
        // nullopt, whether the key is unset or absent.
        module_.read(handle_, key.c_str(), &ModuleProxy::toText, &value);
        return value;
    }

    void write(const std::vector<ProxySetting>& settings,
               std::function<void(std::optional<std::string>)> done) override {
        // The pointers borrow from the strings in settings, so they stay valid only for the length
        // of this call.
        std::vector<const char*> keys, values;
        for (const auto& setting : settings) {
            keys.push_back(setting.key.c_str());
            values.push_back(setting.value ? setting.value->c_str() : nullptr);
        }
        // The callback is moved onto the heap so it can cross the C boundary as a plain pointer.
        // onWritten is the only place it is freed.
        auto* box = new std::function<void(std::optional<std::string>)>(std::move(done));
        module_.write(handle_, keys.data(), values.data(), static_cast<int>(keys.size()),
                      &onWritten, box);
    }

    void finish(std::chrono::milliseconds limit) override {
        module_.finish(handle_, static_cast<int>(limit.count()));
    }

    std::vector<std::string> ignoredHosts() override {
        std::vector<std::string> hosts;
        module_.ignoredHosts(handle_, &ModuleProxy::addHost, &hosts);
        return hosts;
    }

  private:
    static void toText(const char* text, void* value) {
        *static_cast<std::optional<std::string>*>(value) = text;
    }
    static void addHost(const char* host, void* hosts) {
        static_cast<std::vector<std::string>*>(hosts)->emplace_back(host);
    }
    static void onWritten(const char* problem, void* data) {
        auto* box = static_cast<std::function<void(std::optional<std::string>)>*>(data);
        // The callback is moved out before the box is deleted, so it can run after the box is
        // gone. A null problem becomes nullopt, which means success.
        const auto done = std::move(*box);
        delete box;
        if (done) done(problem ? std::optional<std::string>(problem) : std::nullopt);
    }

    const DesktopModule::Proxy& module_;
    DesktopModule::ProxyHandle* handle_;
    Stores stores_;
};

}  // namespace

std::vector<ProxySetting> DesktopProxy::ours(const Stores& stores, DesktopProxyKind kind, int port,
                                             const std::string& autoConfigUrl) {
    std::vector<ProxySetting> settings;
    const bool socks = kind == DesktopProxyKind::kSocks;
    if (stores.gnome) {
        if (socks) {
            // In manual mode an HTTP, HTTPS or FTP host of the user's would
            // take those protocols past the tunnel: they are emptied while
            // the SOCKS proxy is ours.
            settings.push_back({"gnome:org.gnome.system.proxy.socks:host", "'127.0.0.1'"});
            // The port is written as a bare number, which is also the GVariant text of an integer.
            settings.push_back({"gnome:org.gnome.system.proxy.socks:port", std::to_string(port)});
            for (const char* schema : {"http", "https", "ftp"}) {
                settings.push_back(
                    {std::string("gnome:org.gnome.system.proxy.") + schema + ":host", "''"});
            }
            // For GNOME, the mode is listed after the host and port values it selects.
            settings.push_back({"gnome:org.gnome.system.proxy:mode", "'manual'"});
        } else {
            settings.push_back(
                {"gnome:org.gnome.system.proxy:autoconfig-url", variantText(autoConfigUrl)});
            settings.push_back({"gnome:org.gnome.system.proxy:mode", "'auto'"});
        }
    }
    if (stores.kde) {
        // ProxyType: 1 manual, 2 a proxy auto-config file. KIO writes a
        // proxy as "scheme://host port".
        if (socks) {
            settings.push_back(
                {"kde:Proxy Settings:socksProxy", "socks://127.0.0.1 " + std::to_string(port)});
            for (const char* key : {"httpProxy", "httpsProxy", "ftpProxy"}) {
                settings.push_back({std::string("kde:Proxy Settings:") + key, ""});
            }
            settings.push_back({"kde:Proxy Settings:ProxyType", "1"});
        } else {
            settings.push_back({"kde:Proxy Settings:Proxy Config Script", autoConfigUrl});
            settings.push_back({"kde:Proxy Settings:ProxyType", "2"});
        }
    }
    return settings;
}

bool DesktopProxy::isOurs(const std::string& key) {
    for (const auto kind : {DesktopProxyKind::kSocks, DesktopProxyKind::kAutoConfig}) {
        // Only keys are compared, and keys do not depend on port or URL. So both kinds are built
        // with both stores on, a dummy port and an empty URL, which covers every key ours can
        // produce.
        for (const auto& setting : ours({true, true}, kind, 1, "")) {
            if (setting.key == key) return true;
        }
    }
    return false;
}

std::unique_ptr<DesktopProxy> DesktopProxy::open(std::string& problem) {
    const auto* module = loadModule<DesktopModule>(problem);
    if (!module) return nullptr;
    int gnome = 0, kde = 0;
    DesktopModule::ProxyHandle* handle = module->proxy.open(&gnome, &kde);
    // The wrapper is built before the store check, so on the error return its destructor closes
    // the handle.
    auto proxy = std::make_unique<ModuleProxy>(module->proxy, handle, Stores{gnome != 0, kde != 0});
    // If neither store is present, nothing can be written, so the proxy is dropped and problem
    // says why.
    if (!gnome && !kde) {
        problem =
            "neither GNOME's proxy settings (the schema org.gnome.system.proxy) nor KDE's "
            "(kioslaverc) are there";
        return nullptr;
    }
    return proxy;
}

}  // namespace moletrail
