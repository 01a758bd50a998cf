// Whether the display named in the environment answers. GTK waits without a
// bound for the first reply of the display server, so a server that accepts
// a connection and then stays silent would hang the askpass program (and
// ssh with it). The probe asks the server one cheap question of its own
// protocol and waits a bounded time for any reply.
#pragma once

#include <chrono>
#include <string>

#include "platform/system/descriptor.h"

namespace moletrail {

inline constexpr std::chrono::milliseconds kDisplayAnswerBound{5000};

enum class DisplayProbe {
    kAnswers,
    kNone,    // no display named, or nothing listens there
    kSilent,  // connected, but no reply within the bound
};

// The first step of a probe whose waiting is the caller's (on an event
// loop): a connection to the display named in the environment, begun without
// waiting (it may still be connecting: wait until it is writable, then ask
// connectionMade), and the question to send on it; any byte back is the
// answer. No descriptor when no display is named or nothing listens there.
struct DisplayQuestion {
    Descriptor fd;
    std::string question;
    std::string described;  // names the display for a log line
};
DisplayQuestion openDisplayQuestion();
// Whether a connection begun without waiting was made, once it is writable.
bool connectionMade(int fd);

// WAYLAND_DISPLAY first (a wl_display.sync round trip), then DISPLAY (the X11
// connection set-up, whose reply comes even when authorisation fails).
// `described` names the display for a log line.
DisplayProbe probeDisplay(std::chrono::milliseconds bound, std::string& described);

}  // namespace moletrail
