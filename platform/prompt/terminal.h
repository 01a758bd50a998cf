// Reading a secret from a terminal without showing it.
#pragma once

#include <termios.h>

namespace moletrail {

// Turns the terminal's echo off while the object lives (keeping the echo of
// the line end when asked), and restores it afterwards. Does nothing on a
// descriptor that is not a terminal.
class EchoOff {
  public:
    EchoOff(int terminal, bool echoLineEnd);
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    int terminal_;
    bool active_ = false;
    termios saved_{};
};

}  // namespace moletrail
