// The wall clock as Unix time.
#pragma once

#include <chrono>
#include <cstdint>

namespace veltrani::platform {

// Whole seconds (truncated) since 1970-01-01 00:00:00 UTC; 0 before 1970.
std::uint64_t unix_seconds_at(std::chrono::system_clock::time_point t);
// Whole milliseconds (truncated) since 1970; 0 before 1970.
std::uint64_t unix_millis_at(std::chrono::system_clock::time_point t);

std::uint64_t unix_seconds_now();
std::uint64_t unix_millis_now();

}  // namespace veltrani::platform

namespace veltrani::platform {

// The clocks a time rule reads. Components that decide by age or interval take
// one of these, so tests drive time by hand instead of sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The machine's own clocks.
const Clock& system_clock();

}  // namespace veltrani::platform
