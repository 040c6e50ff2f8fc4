// A clock the test moves by hand, for components that take a platform::Clock.
#pragma once

#include <atomic>
#include <chrono>

#include "veltrani/platform/clock.hpp"

namespace veltrani::testing {

class ManualClock final : public platform::Clock {
public:
    // Starts at an arbitrary steady point and at 2026-01-01 00:00:00 UTC.
    ManualClock()
        : steady_(std::chrono::steady_clock::time_point{std::chrono::hours(1000)}.time_since_epoch().count()),
          wall_(std::chrono::system_clock::time_point{std::chrono::seconds(1767225600)}.time_since_epoch().count()) {}

    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::time_point{std::chrono::steady_clock::duration{steady_.load()}};
    }
    std::chrono::system_clock::time_point wall_now() const override {
        return std::chrono::system_clock::time_point{std::chrono::system_clock::duration{wall_.load()}};
    }

    // Moves both clocks forward together.
    template <class Rep, class Period>
    void advance(std::chrono::duration<Rep, Period> by) {
        steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by).count();
    }
    // Sets the wall clock alone (a user changing the PC's time).
    void set_wall(std::chrono::system_clock::time_point t) { wall_ = t.time_since_epoch().count(); }

private:
    std::atomic<std::chrono::steady_clock::rep> steady_;
    std::atomic<std::chrono::system_clock::rep> wall_;
};

}  // namespace veltrani::testing
