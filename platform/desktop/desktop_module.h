// The desktop module's entry points: desktop notices and the login
// manager's sleep signal (gio_notices.cpp), the tray item (gio_tray.cpp)
// and the desktop's proxy settings (gio_proxy.cpp), in one module that
// needs GIO, loaded only when one of them is wanted. Its loaders are
// desktop_services.cpp (notices and the tray) and desktop_proxy.cpp.
//
// Plain C types only: the module is built apart from the program. Texts
// the module gives back come through a Text callback, so that no memory
// changes hands. Every entry runs on the caller's GLib main context.
#pragma once

#include <cstdint>

#include "platform/system/module_abi.h"

namespace moletrail {

struct DesktopModule {
    static constexpr const char* kFile = "moletrail-desktop.so";
    static constexpr const char* kName = "desktop";
    static constexpr std::uint32_t kVersion = 1;

    using Event = void (*)(void* data);
    using Text = void (*)(const char* text, void* data);

    struct NoticesHandle;
    struct TrayHandle;
    struct ProxyHandle;

    struct Notices {
        // `resumed`: the machine woke from suspend; `watchingSleep`: the
        // login manager's signal is listened to; `say`: a line for the log.
        NoticesHandle* (*start)(Event resumed, Event watchingSleep, Text say, void* data);
        // A notice that replaces the one shown before.
        void (*notify)(NoticesHandle* notices, const char* summary, const char* body);
        void (*stop)(NoticesHandle* notices);
    };

    struct TrayEntry {
        const char* key;
        const char* label;
        int kind;  // TrayItem::Entry::Kind: 0 action, 1 choice, 2 separator
        int enabled;
        int checked;
    };
    struct Tray {
        // `chosen` gets a clicked entry's key, `say` a line for the log.
        TrayHandle* (*start)(Text chosen, Event menuOpening, Text say, void* data);
        void (*show)(TrayHandle* tray, const char* status, const char* iconName, const char* title,
                     const char* tooltip, const TrayEntry* entries, int count);
        void (*stop)(TrayHandle* tray);
    };

    // Keys and values as DesktopProxy names them (desktop_proxy.h).
    using Written = void (*)(const char* problem, void* data);  // problem: null on success
    struct Proxy {
        ProxyHandle* (*open)(int* gnome, int* kde);
        // 0 for a key that is not there to read; else 1, with `value`
        // called when the key holds a value of the user's.
        int (*read)(ProxyHandle* proxy, const char* key, Text value, void* data);
        // `values[i]` null: the key goes back to no value of the user's.
        void (*write)(ProxyHandle* proxy, const char* const* keys, const char* const* values,
                      int count, Written done, void* data);
        void (*finish)(ProxyHandle* proxy, int milliseconds);
        void (*ignoredHosts)(ProxyHandle* proxy, Text host, void* data);
        void (*close)(ProxyHandle* proxy);
    };

    ModuleHead head;
    Notices notices;
    Tray tray;
    Proxy proxy;
};

}  // namespace moletrail
