// Which state changes become desktop notifications. A drop that heals
// within a grace period is not shown; after a "lost" notice, further drops
// stay quiet until a connection has held for a while, so a flapping network
// gives one notice, not twenty. Failures that need the user are shown at once.
#pragma once

#include <optional>
#include <string>

#include "app/supervisor.h"

namespace moletrail::app {

struct Notice {
    std::string summary;
    std::string body;
};

class NoticeCoalescer {
  public:
    static constexpr Duration kGrace{20000};
    static constexpr Duration kQuiet{300000};

    // The notice to show now for a state change, if any.
    std::optional<Notice> changed(const TunnelStatus& status, WallClock::time_point now);
    // The "lost" notice whose grace ran out, if any; ask again at nextDue().
    std::optional<Notice> due(WallClock::time_point now);
    std::optional<WallClock::time_point> nextDue() const { return pendingLost_; }

  private:
    bool everConnected_ = false;
    bool connected_ = false;
    bool lostShown_ = false;  // told it is down, not yet told it is back
    bool quiet_ = false;      // a lost notice was shown; no other until a connection holds
    WallClock::time_point connectedSince_{};
    std::optional<WallClock::time_point> pendingLost_;
    std::string pendingBody_;
    Reason shownFailure_ = Reason::kNone;
    Reason lastWaitReason_ = Reason::kNone;  // of the waits in a row since a connection
    int repeats_ = 0;
    Reason hinted_ = Reason::kNone;  // the loop already told about
};

}  // namespace moletrail::app
