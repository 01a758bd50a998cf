#include "platform/desktop/desktop_proxy.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "platform/system/module_path.h"

namespace moletrail {

namespace {

// The module's entry points (gio_proxy_module.cpp). Texts it gives back are
// malloc'd and freed here.
struct ModuleState;
using Done = void (*)(void* data, const char* problem);
using Open = ModuleState* (*)(int* gnome, int* kde);
using Read = int (*)(ModuleState* state, const char* key, char** value);
using Write = void (*)(ModuleState* state, const char* const* keys, const char* const* values,
                       int count, Done done, void* data);
using Finish = void (*)(ModuleState* state, int milliseconds);
using Ignored = char** (*)(ModuleState* state);
using Close = void (*)(ModuleState* state);

// GVariant text of a string: single quotes, with \ and ' escaped.
std::string variantText(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

class ModuleProxy final : public DesktopProxy {
  public:
    ModuleProxy(void* handle, ModuleState* state, Stores stores) : state_(state), stores_(stores) {
        read_ = reinterpret_cast<Read>(::dlsym(handle, "moletrail_proxy_read"));
        write_ = reinterpret_cast<Write>(::dlsym(handle, "moletrail_proxy_write"));
        finish_ = reinterpret_cast<Finish>(::dlsym(handle, "moletrail_proxy_finish"));
        ignored_ = reinterpret_cast<Ignored>(::dlsym(handle, "moletrail_proxy_ignored_hosts"));
        close_ = reinterpret_cast<Close>(::dlsym(handle, "moletrail_proxy_close"));
    }
    ~ModuleProxy() override {
        if (close_) close_(state_);
    }
    bool complete() const { return read_ && write_ && finish_ && ignored_ && close_; }

    Stores stores() const override { return stores_; }

    std::optional<std::string> read(const std::string& key) override {
        char* value = nullptr;
        if (!read_(state_, key.c_str(), &value) || !value) return std::nullopt;
        std::string text(value);
        std::free(value);
        return text;
    }

    void write(const std::vector<ProxySetting>& settings,
               std::function<void(std::optional<std::string>)> done) override {
        std::vector<const char*> keys, values;
        for (const auto& setting : settings) {
            keys.push_back(setting.key.c_str());
            values.push_back(setting.value ? setting.value->c_str() : nullptr);
        }
        auto* box = new std::function<void(std::optional<std::string>)>(std::move(done));
        write_(state_, keys.data(), values.data(), static_cast<int>(keys.size()), &onWritten, box);
    }

    void finish(std::chrono::milliseconds limit) override {
        finish_(state_, static_cast<int>(limit.count()));
    }

    std::vector<std::string> ignoredHosts() override {
        std::vector<std::string> hosts;
        char** list = ignored_(state_);
        for (char** entry = list; entry && *entry; ++entry) {
            hosts.emplace_back(*entry);
            std::free(*entry);
        }
        std::free(list);
        return hosts;
    }

  private:
    static void onWritten(void* data, const char* problem) {
        auto* box = static_cast<std::function<void(std::optional<std::string>)>*>(data);
        const auto done = std::move(*box);
        delete box;
        if (done) done(problem ? std::optional<std::string>(problem) : std::nullopt);
    }

    ModuleState* state_;
    Stores stores_;
    Read read_ = nullptr;
    Write write_ = nullptr;
    Finish finish_ = nullptr;
    Ignored ignored_ = nullptr;
    Close close_ = nullptr;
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
            settings.push_back({"gnome:org.gnome.system.proxy.socks:port", std::to_string(port)});
            for (const char* schema : {"http", "https", "ftp"}) {
                settings.push_back(
                    {std::string("gnome:org.gnome.system.proxy.") + schema + ":host", "''"});
            }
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
        for (const auto& setting : ours({true, true}, kind, 1, "")) {
            if (setting.key == key) return true;
        }
    }
    return false;
}

std::unique_ptr<DesktopProxy> DesktopProxy::open(std::string& problem) {
    const auto module = findModule("moletrail-proxy.so");
    if (!module) {
        problem = "the module moletrail-proxy.so is missing";
        return nullptr;
    }
    // Kept loaded for the life of the process: GLib may still hold its
    // callbacks.
    void* handle = ::dlopen(module->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        problem = std::string("the module moletrail-proxy.so cannot be loaded: ") + ::dlerror();
        return nullptr;
    }
    auto start = reinterpret_cast<Open>(::dlsym(handle, "moletrail_proxy_open"));
    int gnome = 0, kde = 0;
    ModuleState* state = start ? start(&gnome, &kde) : nullptr;
    if (!state) {
        problem = "the module moletrail-proxy.so does not fit this program";
        return nullptr;
    }
    auto proxy = std::make_unique<ModuleProxy>(handle, state, Stores{gnome != 0, kde != 0});
    if (!proxy->complete()) {
        problem = "the module moletrail-proxy.so does not fit this program";
        return nullptr;
    }
    if (!gnome && !kde) {
        problem =
            "neither GNOME's proxy settings (the schema org.gnome.system.proxy) nor KDE's "
            "(kioslaverc) are there";
        return nullptr;
    }
    return proxy;
}

}  // namespace moletrail
