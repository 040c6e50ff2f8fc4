/*
 * Converts wall-clock times to whole Unix seconds or milliseconds, and offers the real steady and
 * wall clocks through one shared Clock object.
 */
#include "veltrani/platform/clock.hpp"

namespace veltrani::platform {

// The system clock counts from 1970 on every platform we build for (C++20).
std::uint64_t unix_seconds_at(std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    // A time before 1970 gives 0, since a negative count cast to unsigned would become a huge
    // number.
    if (since.count() < 0) return 0;
    // The cast drops the fraction, so 1.999 s after the epoch gives 1.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_millis_at(std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t unix_seconds_now() { return unix_seconds_at(std::chrono::system_clock::now()); }
std::uint64_t unix_millis_now() { return unix_millis_at(std::chrono::system_clock::now()); }

}  // namespace veltrani::platform

namespace veltrani::platform {
namespace {
class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& system_clock() {
    // Built on the first call, even when threads race for it; callers share this object and never
    // own it.
    static const SystemClock clock;
    return clock;
}

}  // namespace veltrani::platform
