// Waiting for another process (not necessarily a child of ours) to end, as a
// program that restarts itself does before its new copy takes over.
#pragma once

#include <chrono>
#include <cstdint>

namespace veltrani::platform {

// Whether a process with this id still runs. An id the system does not know,
// or 0, is not running.
bool process_is_running(std::uint32_t pid);

// Polls until the process has ended or `limit` has passed; true when it ended.
bool wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds limit);

}  // namespace veltrani::platform
