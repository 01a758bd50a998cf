// The modal dialog in which the user types a password or passphrase and
// chooses whether to remember it. On a display it is a GTK dialog, loaded
// only when a dialog is shown; without one, the same questions are asked on
// the controlling terminal with echo off.
#pragma once

#include <string>

namespace moletrail {

struct PasswordDialogRequest {
    std::string iconPath;  // may be empty
    std::string header;
    std::string message;
    std::string checkBoxTitle;
};

struct PasswordDialogResponse {
    // 0 when the user answered or cancelled; otherwise why no dialog could
    // be shown (never 1, which would read as "Cancel").
    int status = 0;
    bool cancelled = false;
    bool checkBoxTicked = false;
    std::string text;
};

// No display and no terminal to ask on.
inline constexpr int kDialogUnavailable = 2;

// Waits for the user without a time limit.
PasswordDialogResponse showPasswordDialog(const PasswordDialogRequest& request);

// The terminal form of the dialog, on an open terminal. Used by
// showPasswordDialog when there is no display.
PasswordDialogResponse askOnTerminal(const PasswordDialogRequest& request, int terminal);

}  // namespace moletrail
