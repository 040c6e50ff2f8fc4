// The chosen Developer Disk Image folder (VELTRANI_DDI_DIR, else the data
// folder's `ddi-dir` file), the commands that set and clear it, and
// `provision-ddi`, which asks Xcode's tools to download the images.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltrani/agent/console.hpp"

namespace veltrani::agent {

// Said beside the texts that name Xcode: there is no Xcode on Windows, where
// the tray imports the image from Xcode's download instead.
inline constexpr std::string_view kWindowsImageHint =
    "On Windows there is no Xcode copy: import the developer image from the Xcode download in Set Up\u2026";

inline constexpr std::string_view kDdiDirFileName = "ddi-dir";

// True when the folder holds Image.dmg, BuildManifest.plist, or
// Restore/BuildManifest.plist (existence only).
bool is_ddi_folder(const std::filesystem::path& folder);

// VELTRANI_DDI_DIR when set and not empty (unchanged); else the trimmed
// `ddi-dir` file when it is valid UTF-8 and not blank; else none.
std::optional<std::string> read_ddi_dir_setting(const std::filesystem::path& data_dir);

// `set-ddi-dir PATH` (a path) and `clear-ddi-dir` (none). Gives the exit
// status: 0, or 1 after printing the failure.
int set_ddi_dir(const std::filesystem::path& data_dir, const std::optional<std::string>& path, Console& console);

// `provision-ddi`: runs `xcrun devicectl manage ddis update`, found on PATH
// only. Gives the exit status: 0, or 1 after printing the failure.
int provision_ddis(Console& console);

}  // namespace veltrani::agent
