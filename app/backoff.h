// The waits between reconnection attempts: exponential with jitter, so
// that many clients that lost the same server do not come back in step.
#pragma once

#include <chrono>
#include <functional>

namespace moletrail::app {

class Backoff {
  public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration kFirstMax{50};
    static constexpr Duration kCap{60000};

    // `random` gives numbers in [0, 1).
    explicit Backoff(std::function<double()> random) : random_(std::move(random)) {}

    // The wait before the next attempt after one more failure: the first
    // at once, but for a jitter of up to 50 ms (a drop of a connection that
    // held is mended at once, and clients that lost the same server are
    // not in step), then 2, 4, 8 ... s, each shortened by up to a quarter at
    // random, at most a minute. `floor` raises the wait (a port in use is not freed at
    // once).
    Duration next(Duration floor = Duration::zero());
    // After a connection that held: the next failure starts from the first wait.
    void reset() { failures_ = 0; }
    int failures() const { return failures_; }

  private:
    std::function<double()> random_;
    int failures_ = 0;
};

}  // namespace moletrail::app
