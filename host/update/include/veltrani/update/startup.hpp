// The framework's start-up step, run first thing by the program. The
// framework starts the program itself for two tasks: after an apply (the new
// copy waits for the old process to end, then starts normally) and for
// uninstalling (the program's hook runs, then the process ends).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/update/manager.hpp"

namespace veltrani::update {

inline constexpr std::string_view kRestartedFlag = "--veltrani-update-restarted";
inline constexpr std::string_view kUninstallFlag = "--veltrani-update-uninstall";
inline constexpr std::string_view kOldSuffix = ".veltrani-old";
inline constexpr std::string_view kCleanupListName = "cleanup.txt";

struct StartupOptions {
    std::string current_version;
    std::filesystem::path staging_dir;
    std::filesystem::path install_dir;
    // Run for the uninstall task with the running version.
    std::function<void(const std::string& version)> on_uninstall;
    // Apply a release downloaded earlier right at start-up, before the
    // program goes on; needs `open_manager`.
    bool apply_downloaded_update = false;
    std::function<std::optional<UpdateManager>()> open_manager;
    // How long a restarted copy waits for the old process.
    std::chrono::milliseconds restart_wait{30000};
};

enum class StartupAction {
    Continue,  // start the program as usual
    Exit,      // the framework's task is done; end the process with status 0
};

// `args` are the program's arguments without the program itself.
StartupAction run_startup_step(const std::vector<std::string>& args, const StartupOptions& options);

// `args` without the framework's own arguments (the task flag in front and
// the value it takes), for whatever reads the command line after the start-up
// step: a window system refuses options it does not know.
std::vector<std::string> without_startup_arguments(std::vector<std::string> args);

}  // namespace veltrani::update
