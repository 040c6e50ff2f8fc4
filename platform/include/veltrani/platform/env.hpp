// Environment and process identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrani::platform {

// The variable's value as UTF-8; none when it is unset (or, on Windows, not
// valid Unicode). A set but empty variable gives an empty string.
std::optional<std::string> get_env(std::string_view name);

// The id of the current process.
std::uint32_t process_id();

// Whether a process with that id is running (one this process may not
// signal or open counts as running).
bool process_running(std::uint32_t pid);

}  // namespace veltrani::platform
