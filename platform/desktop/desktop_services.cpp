#include "platform/desktop/desktop_services.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/system/log.h"
#include "platform/system/module_path.h"

namespace moletrail {

namespace {

// The module's entry points (gio_desktop_module.cpp).
struct ModuleState;
using Event = void (*)(void* data);
using Start = ModuleState* (*)(Event resumed, Event watchingSleep, Event noNotifier, void* data);
using Notify = void (*)(ModuleState* state, const char* summary, const char* body);
using Stop = void (*)(ModuleState* state);

bool busMayBeThere() {
    for (const char* variable : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"}) {
        if (const char* value = std::getenv(variable); value && *value) return true;
    }
    struct stat info {};
    if (::stat("/run/dbus/system_bus_socket", &info) == 0) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0;
}

class ModuleServices final : public DesktopServices {
  public:
    ModuleServices(Events events, Start start, Notify sendNotice, Stop stop)
        : events_(std::move(events)), notify_(sendNotice), stop_(stop) {
        state_ = start(&ModuleServices::onResumed, &ModuleServices::onWatchingSleep,
                       &ModuleServices::onNoNotifier, this);
    }
    ~ModuleServices() override { stop_(state_); }
    void notify(const std::string& summary, const std::string& body) override {
        notify_(state_, summary.c_str(), body.c_str());
    }

  private:
    static void onResumed(void* self) {
        auto& events = static_cast<ModuleServices*>(self)->events_;
        if (events.resumed) events.resumed();
    }
    static void onWatchingSleep(void* self) {
        auto& events = static_cast<ModuleServices*>(self)->events_;
        if (events.watchingSleep) events.watchingSleep();
    }
    static void onNoNotifier(void*) {
        logLine("No notification server answers on the session bus; no desktop notices");
    }

    Events events_;
    Notify notify_;
    Stop stop_;
    ModuleState* state_ = nullptr;
};

}  // namespace

std::unique_ptr<DesktopServices> DesktopServices::connect(Events events) {
    if (!busMayBeThere()) return nullptr;
    const auto module = findModule("moletrail-desktop.so");
    if (!module) {
        logWarning("The desktop module moletrail-desktop.so is missing; no notifications");
        return nullptr;
    }
    // Kept loaded for the life of the process: GLib may still hold its
    // callbacks after the services are stopped.
    void* handle = ::dlopen(module->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        logWarning(std::string("The desktop module cannot be loaded: ") + ::dlerror());
        return nullptr;
    }
    auto start = reinterpret_cast<Start>(::dlsym(handle, "moletrail_desktop_start"));
    auto notify = reinterpret_cast<Notify>(::dlsym(handle, "moletrail_desktop_notify"));
    auto stop = reinterpret_cast<Stop>(::dlsym(handle, "moletrail_desktop_stop"));
    if (!start || !notify || !stop) {
        logWarning("The desktop module moletrail-desktop.so does not fit this program");
        return nullptr;
    }
    return std::make_unique<ModuleServices>(std::move(events), start, notify, stop);
}

}  // namespace moletrail
