// The modal dialog in which the user types a password or passphrase and
// chooses whether to remember it. On a display it is a GTK dialog, loaded
// only when a dialog is shown; without one, the same questions are asked on
// the controlling terminal with echo off.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace moletrail {

struct PasswordDialogRequest {
    std::string iconPath;  // may be empty
    std::string header;
    std::string message;
    std::string checkBoxTitle;
    std::string note;  // why it is asked again, shown above the message; may be empty
    // The terminal asks whether to remember; off when the program that
    // started ssh asks that once the server accepted the answer.
    bool rememberOnTerminal = true;
    // The dialog closes unanswered (kDialogAborted) when one of these
    // becomes readable or hangs up: its connection is gone.
    std::vector<int> abortFds;
    // Called once the question is about to be put to the person (a window
    // or the terminal), not when neither can be had.
    std::function<void()> shown;
};

struct PasswordDialogResponse {
    // 0 when the user answered or cancelled; otherwise why no dialog could
    // be shown (never 1, which would read as "Cancel").
    int status = 0;
    bool cancelled = false;
    bool checkBoxTicked = false;
    std::string text;
    bool onTerminal = false;  // asked on the terminal, not in a window
};

// No display and no terminal to ask on.
inline constexpr int kDialogUnavailable = 2;
// Closed unanswered because an abort descriptor fired.
inline constexpr int kDialogAborted = 3;

// Whether a dialog could be shown now: the display named in the environment
// answers (within `bound`), or, when `terminalCounts`, the process has a
// controlling terminal.
bool dialogCanBeShown(bool terminalCounts, std::chrono::milliseconds bound);

// Waits for the user without a time limit.
PasswordDialogResponse showPasswordDialog(const PasswordDialogRequest& request);

// Asks `question` with " [y/N] " on the controlling terminal; true for an
// answer starting with y or Y, false for anything else or no terminal.
bool askYesOnTerminal(const std::string& question);

// The terminal form of the dialog, on an open terminal. Used by
// showPasswordDialog when there is no display.
PasswordDialogResponse askOnTerminal(const PasswordDialogRequest& request, int terminal);

}  // namespace moletrail
