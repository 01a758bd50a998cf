/*
 * Turns terminal echo off for an object's lifetime, and restores the saved settings only when
 * switching them succeeded.
 */
#include "platform/prompt/terminal.h"

namespace moletrail {

EchoOff::EchoOff(int terminal, bool echoLineEnd) : terminal_(terminal) {
    if (::tcgetattr(terminal_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (echoLineEnd) quiet.c_lflag |= ECHONL;
    // TCSAFLUSH also discards input typed before.
    active_ = ::tcsetattr(terminal_, TCSAFLUSH, &quiet) == 0;
}

EchoOff::~EchoOff() {
    if (active_) ::tcsetattr(terminal_, TCSAFLUSH, &saved_);
}

}  // namespace moletrail
