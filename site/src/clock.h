#pragma once
#include <chrono>

namespace qxr::site {

/// Time source of the host's delay logic. Monotonic, so a wall clock set back never
/// stretches or shortens an alarm delay; tests drive a ManualClock instead of sleeping.
class Clock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point Now() const = 0;
};

/// The real monotonic clock.
class SteadyClock : public Clock {
  public:
    time_point Now() const override { return std::chrono::steady_clock::now(); }
};

/// A clock that only moves when told to.
class ManualClock : public Clock {
  public:
    time_point Now() const override { return now_; }
    void Advance(std::chrono::duration<double> by) {
        now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
    }

  private:
    time_point now_{};
};

}  // namespace qxr::site
