// The GTK password dialog's entry point: a module of its own, so that GTK is
// loaded only when a dialog is shown.
#pragma once

#include <cstdint>

#include "platform/prompt/password_dialog.h"
#include "platform/system/module_abi.h"

namespace moletrail {

struct DialogModule {
    static constexpr const char* kFile = "moletrail-gtk-dialog.so";
    static constexpr const char* kName = "gtk-dialog";
    static constexpr std::uint32_t kVersion = 1;

    ModuleHead head;
    // Shows the dialog and waits for the person; false when GTK cannot open
    // the display.
    bool (*show)(const PasswordDialogRequest* request, PasswordDialogResponse* response);
};

}  // namespace moletrail
