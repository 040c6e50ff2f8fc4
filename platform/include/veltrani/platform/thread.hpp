// Plain OS threads with an explicit stack size, started detached: nobody
// joins them, they end when their body returns.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "veltrani/result.hpp"

namespace veltrani::platform {

inline constexpr std::size_t kDefaultThreadStack = 2u * 1024u * 1024u;

// Starts `body` on a new detached thread with the given stack size. The
// failure is the system's text; `body` is released then without running.
Result<void, std::string> spawn_detached_thread(std::function<void()> body,
                                                std::size_t stack_size = kDefaultThreadStack);

}  // namespace veltrani::platform
