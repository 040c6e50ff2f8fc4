// Plain OS threads with an explicit stack size, started detached: nobody
// joins them, they end when their body returns.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "veltrani/result.hpp"

namespace veltrani::platform {

inline constexpr std::size_t kDefaultThreadStack = 2u * 1024u * 1024u;

enum class ThreadErrorKind {
    Attributes,  // the thread's attributes (stack size, detached state) could not be set
    Start,       // the system refused a new thread
};

// The system's code and its text.
struct ThreadError {
    ThreadErrorKind kind;
    int code = 0;
    std::string message;

    const std::string& to_string() const { return message; }
};

// Starts `body` on a new detached thread with the given stack size; `body` is
// released without running when that fails.
Result<void, ThreadError> spawn_detached_thread(std::function<void()> body,
                                                 std::size_t stack_size = kDefaultThreadStack);

// Names the calling thread for the system's tools; on Linux the name is cut to the
// 15 bytes Linux allows (the full name stays with the caller's logs).
void set_current_thread_name(std::string_view name);

}  // namespace veltrani::platform
