// Whether the display named in the environment answers. GTK waits without a
// bound for the first reply of the display server, so a server that accepts
// a connection and then stays silent would hang the askpass program (and
// ssh with it). The probe asks the server one cheap question of its own
// protocol and waits a bounded time for any reply.
#pragma once

#include <chrono>
#include <string>

namespace moletrail {

inline constexpr std::chrono::milliseconds kDisplayAnswerBound{5000};

enum class DisplayProbe {
    kAnswers,
    kNone,    // no display named, or nothing listens there
    kSilent,  // connected, but no reply within the bound
};

// WAYLAND_DISPLAY first (a wl_display.sync round trip), then DISPLAY (the X11
// connection set-up, whose reply comes even when authorisation fails).
// `described` names the display for a log line.
DisplayProbe probeDisplay(std::chrono::milliseconds bound, std::string& described);

}  // namespace moletrail
