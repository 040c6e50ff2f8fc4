// The user's folders that the data folder may live in.
#pragma once

#include <filesystem>
#include <optional>

namespace veltrani::platform {

// The platform's per-user application-data folder when the environment does
// not already say it: on Linux `$XDG_DATA_HOME` (when absolute), else
// `$HOME/.local/share`; none when neither is known. On Windows none (the
// callers read LOCALAPPDATA themselves).
std::optional<std::filesystem::path> local_app_data_dir();

// The current user's temporary folder. On Linux `$XDG_RUNTIME_DIR` when set,
// else /tmp/veltrani-<uid>, created 0700 and used only when it is a real
// folder owned by this user; when it is not, a fresh private folder made once
// per process takes its place. On Windows the folder the system reports.
std::filesystem::path user_temp_dir();

// Makes `path` (owner-only) unless it exists; true when it then is a real
// folder, not a link, owned by the current user (a looser mode is tightened
// to 0700). Always true on Windows once the folder exists.
bool claim_private_dir(const std::filesystem::path& path);

}  // namespace veltrani::platform
