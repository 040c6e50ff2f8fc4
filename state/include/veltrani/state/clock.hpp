// The time stamps of the state records.
#pragma once

#include <cstdint>

namespace veltrani::state {

// Whole seconds since 1970-01-01 00:00:00 UTC, truncated; 0 before 1970.
std::uint64_t unix_time_now();

}  // namespace veltrani::state
