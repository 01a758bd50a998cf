/*
 * Loads the tray module as a shared library at run time and drives it through three C entry
 * points: start with static trampolines and this object as their data, show with a flattened copy
 * of the view, and stop in the destructor. Clicks and menu openings come back through the
 * trampolines to the Events given to connect, and the module's log lines go to the program log.
 * connect builds the tray only when a session bus may exist and all three entry points resolve.
 */
#include "platform/desktop/tray_item.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/system/log.h"
#include "platform/system/module_path.h"

namespace moletrail {

namespace {

// The module's entry points (gio_tray_module.cpp).
struct ModuleEntry {
    const char* key;
    const char* label;
    // show casts Entry::Kind straight to this int, so the enumerators' order must stay action,
    // choice, separator.
    int kind;  // 0 action, 1 choice, 2 separator
    int enabled;
    int checked;
};
using Text = void (*)(const char* text, void* data);
using Event = void (*)(void* data);
// `chosen` gets a clicked entry's key, `say` a line for the log.
using Start = void* (*)(Text chosen, Event menuOpening, Text say, void* data);
using Show = void (*)(void* module, const char* status, const char* iconName, const char* title,
                      const char* tooltip, const ModuleEntry* entries, int count);
using Stop = void (*)(void* module);

bool sessionBusMayBeThere() {
    // A non-empty bus address is enough; no connection is attempted here.
    if (const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS"); value && *value) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    // Otherwise anything existing at $XDG_RUNTIME_DIR/bus counts, without checking that it is a
    // socket.
    return runtime && ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0;
}

class ModuleTray final : public TrayItem {
  public:
    ModuleTray(Events events, Start start, Show showView, Stop stop)
        : events_(std::move(events)), show_(showView), stop_(stop) {
        // this is the callbacks' data, so the object is created on the heap by connect and not
        // moved.
        module_ =
            start(&ModuleTray::onChosen, &ModuleTray::onMenuOpening, &ModuleTray::onSay, this);
    }
    ~ModuleTray() override { stop_(module_); }

    void show(const View& view) override {
        // The entries point into the view's strings and this vector, so both are valid only until
        // show_ returns.
        std::vector<ModuleEntry> entries;
        entries.reserve(view.menu.size());
        for (const Entry& entry : view.menu) {
            entries.push_back(ModuleEntry{entry.key.c_str(), entry.label.c_str(),
                                          static_cast<int>(entry.kind), entry.enabled ? 1 : 0,
                                          entry.checked ? 1 : 0});
        }
        show_(module_, view.status.c_str(), view.iconName.c_str(), view.title.c_str(),
              view.tooltip.c_str(), entries.data(), static_cast<int>(entries.size()));
    }

  private:
    static void onChosen(const char* key, void* self) {
        auto& events = static_cast<ModuleTray*>(self)->events_;
        // An empty function in Events is skipped rather than called.
        if (events.chosen) events.chosen(key);
    }
    static void onMenuOpening(void* self) {
        auto& events = static_cast<ModuleTray*>(self)->events_;
        if (events.menuOpening) events.menuOpening();
    }
    // Log lines need no object, so the data pointer is ignored.
    static void onSay(const char* line, void*) { logLine(line); }

    Events events_;
    Show show_;
    Stop stop_;
    void* module_ = nullptr;
};

}  // namespace

std::unique_ptr<TrayItem> TrayItem::connect(Events events) {
    if (!sessionBusMayBeThere()) return nullptr;
    const auto module = findModule("moletrail-tray.so");
    if (!module) {
        logWarning("The tray module moletrail-tray.so is missing; no tray item");
        return nullptr;
    }
    // Kept loaded for the life of the process: GLib may still hold its
    // callbacks after the item is stopped.
    void* handle = ::dlopen(module->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Fails here if the module or a library it needs is missing, since RTLD_NOW resolves every
        // symbol at load time.
        logWarning(std::string("The tray module cannot be loaded: ") + ::dlerror());
        return nullptr;
    }
    auto start = reinterpret_cast<Start>(::dlsym(handle, "moletrail_tray_start"));
    auto show = reinterpret_cast<Show>(::dlsym(handle, "moletrail_tray_show"));
    auto stop = reinterpret_cast<Stop>(::dlsym(handle, "moletrail_tray_stop"));
    // A module lacking any one of the three entry points gives no tray item.
    if (!start || !show || !stop) {
        logWarning("The tray module moletrail-tray.so does not fit this program");
        return nullptr;
    }
    return std::make_unique<ModuleTray>(std::move(events), start, show, stop);
}

}  // namespace moletrail
