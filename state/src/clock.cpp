/*
 * Takes the library's Unix time in seconds from the platform clock.
 */
#include "veltrani/state/clock.hpp"

#include "veltrani/platform/clock.hpp"

namespace veltrani::state {

std::uint64_t unix_time_now() { return platform::unix_seconds_now(); }

}  // namespace veltrani::state
