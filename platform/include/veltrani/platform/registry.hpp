// The current user's registry (Windows): the string values that the
// switches of the front ends keep, such as Open at Login's entry in the Run
// key. Names and data are UTF-8 here and UTF-16 in the registry, so a path
// below a folder with a non-ASCII letter is kept exactly.
#pragma once

#ifdef _WIN32

#include <optional>
#include <string>
#include <string_view>

#include "veltrani/platform/os_error.hpp"
#include "veltrani/result.hpp"

namespace veltrani::platform {

// The string value `name` of HKEY_CURRENT_USER\<subkey>; none when the key or
// the value is missing. A value of another type, or one that is not
// Unicode, fails.
veltrani::Result<std::optional<std::string>, OsError> read_user_string(std::string_view subkey, std::string_view name);

// Sets the value (type REG_SZ), making the key when it is missing.
veltrani::Result<void, OsError> write_user_string(std::string_view subkey, std::string_view name,
                                                  std::string_view data);

// Removes the value; a missing key or value counts as removed.
veltrani::Result<void, OsError> delete_user_value(std::string_view subkey, std::string_view name);

}  // namespace veltrani::platform

#endif
