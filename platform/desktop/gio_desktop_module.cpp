// The desktop module's table of entry points, from its three parts.
#include "platform/desktop/desktop_module.h"

extern const moletrail::DesktopModule::Notices kNoticeEntries;  // gio_notices.cpp
extern const moletrail::DesktopModule::Tray kTrayEntries;       // gio_tray.cpp
extern const moletrail::DesktopModule::Proxy kProxyEntries;     // gio_proxy.cpp

namespace {

// Built at the first call, after the parts' tables (constants) are there.
const moletrail::DesktopModule& table() {
    static const moletrail::DesktopModule module{moletrail::moduleHead<moletrail::DesktopModule>(),
                                                 kNoticeEntries, kTrayEntries, kProxyEntries};
    return module;
}

}  // namespace

MOLETRAIL_MODULE_EXPORT(table())
