// The error of a failed POSIX call, from its errno value.
#pragma once

#include <system_error>

#include "veltrani/platform/os_error.hpp"

namespace veltrani::platform {

inline OsError errno_error(int e) { return OsError::from(std::error_code(e, std::system_category())); }

}  // namespace veltrani::platform
