// The loader of the desktop module's notices and tray item (its proxy
// settings are desktop_proxy.cpp's): each interface's calls handed to the
// module's entry points (desktop_module.h).
#include <sys/stat.h>

#include <cstdlib>

#include "platform/desktop/desktop_module.h"
#include "platform/desktop/desktop_services.h"
#include "platform/desktop/tray_item.h"
#include "platform/system/log.h"

namespace moletrail {

namespace {

// Counts a path as present whenever stat succeeds on it, whatever it is (socket, file or
// directory); a path that cannot be stat'ed, missing or behind a directory that cannot be
// searched, counts as absent.
bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Guesses without connecting. A non-empty DBUS_SESSION_BUS_ADDRESS is enough; an empty or unset
// one falls back to looking for a "bus" entry under XDG_RUNTIME_DIR.
bool sessionBusMayBeThere() {
    if (const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS"); value && *value) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && exists(std::string(runtime) + "/bus");
}

// The same guess for the system bus: its address variable, else the socket at its usual path.
bool systemBusMayBeThere() {
    if (const char* value = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); value && *value) return true;
    return exists("/run/dbus/system_bus_socket");
}

// The module, or null with a line in the log saying what is left out.
const DesktopModule* loadFor(const char* without) {
    // Every call goes through loadModule. `without` leads the warning, as in "No tray item: "
    // followed by the problem.
    std::string problem;
    const auto* module = loadModule<DesktopModule>(problem);
    if (!module) logWarning(std::string(without) + ": " + problem);
    return module;
}

// Hands the module's lines of text to the program's log; the data pointer is not used.
void say(const char* line, void*) {
    logLine(line);
}

class ModuleServices final : public DesktopServices {
  public:
    ModuleServices(Events events, const DesktopModule::Notices& module)
        : events_(std::move(events)), module_(module) {
        // start gets `this` as its data, so the static callbacks below find events_ through it;
        // the object must stay at this address until the destructor stops the handle.
        handle_ =
            module_.start(&ModuleServices::onResumed, &ModuleServices::onWatchingSleep, say, this);
    }
    ~ModuleServices() override { module_.stop(handle_); }
    void notify(const std::string& summary, const std::string& body) override {
        module_.notify(handle_, summary.c_str(), body.c_str());
    }

  private:
    // Static, to fit the module's plain function pointers; an event the program left empty is
    // skipped.
    static void onResumed(void* self) {
        auto& events = static_cast<ModuleServices*>(self)->events_;
        if (events.resumed) events.resumed();
    }
    static void onWatchingSleep(void* self) {
        auto& events = static_cast<ModuleServices*>(self)->events_;
        if (events.watchingSleep) events.watchingSleep();
    }

    Events events_;
    // A reference into the loaded module's table, which therefore has to outlive this object.
    const DesktopModule::Notices& module_;
    DesktopModule::NoticesHandle* handle_ = nullptr;
};

class ModuleTray final : public TrayItem {
  public:
    ModuleTray(Events events, const DesktopModule::Tray& module)
        : events_(std::move(events)), module_(module) {
        handle_ = module_.start(&ModuleTray::onChosen, &ModuleTray::onMenuOpening, say, this);
    }
    ~ModuleTray() override { module_.stop(handle_); }

    void show(const View& view) override {
        // The entries borrow c_str pointers from `view`, which stay valid only until show returns.
        std::vector<DesktopModule::TrayEntry> entries;
        entries.reserve(view.menu.size());
        for (const Entry& entry : view.menu) {
            // The C interface takes the entry's kind as its enum's integer, and the two flags as 0
            // or 1.
            entries.push_back(DesktopModule::TrayEntry{
                entry.key.c_str(), entry.label.c_str(), static_cast<int>(entry.kind),
                entry.enabled ? 1 : 0, entry.checked ? 1 : 0});
        }
        module_.show(handle_, view.status.c_str(), view.iconName.c_str(), view.title.c_str(),
                     view.tooltip.c_str(), entries.data(), static_cast<int>(entries.size()));
    }

  private:
    static void onChosen(const char* key, void* self) {
        auto& events = static_cast<ModuleTray*>(self)->events_;
        if (events.chosen) events.chosen(key);
    }
    static void onMenuOpening(void* self) {
        auto& events = static_cast<ModuleTray*>(self)->events_;
        if (events.menuOpening) events.menuOpening();
    }

    Events events_;
    const DesktopModule::Tray& module_;
    DesktopModule::TrayHandle* handle_ = nullptr;
};

}  // namespace

std::unique_ptr<DesktopServices> DesktopServices::connect(Events events) {
    // Either bus is enough: resume events come from the system bus, notifications go to the
    // session bus.
    if (!sessionBusMayBeThere() && !systemBusMayBeThere()) return nullptr;
    const auto* module = loadFor("No desktop notices");
    if (!module) return nullptr;
    return std::make_unique<ModuleServices>(std::move(events), module->notices);
}

std::unique_ptr<TrayItem> TrayItem::connect(Events events) {
    // The tray needs only the session bus.
    if (!sessionBusMayBeThere()) return nullptr;
    const auto* module = loadFor("No tray item");
    if (!module) return nullptr;
    return std::make_unique<ModuleTray>(std::move(events), module->tray);
}

}  // namespace moletrail
