/*
 * Turns the failure count and random draws into the next wait.
 */
#include "app/backoff.h"

#include <algorithm>
#include <cmath>

namespace moletrail::app {

Backoff::Duration Backoff::next(Duration floor) {
    ++failures_;
    double ms;
    if (failures_ == 1) {
        ms = kFirstMax.count() * random_();
    } else {
        // Failure 3 gives 1000·2² = 4000 ms, cut to 3000–4000 ms; from failure 7 on, 64000 exceeds
        // the 60000 cap.
        const double base =
            std::min<double>(kCap.count(), 1000.0 * std::pow(2.0, std::min(failures_ - 1, 16)));
        ms = base * (1.0 - 0.25 * random_());
    }
    return std::clamp(Duration(static_cast<long long>(ms)), floor, std::max(floor, kCap));
}

}  // namespace moletrail::app
