/*
 * Does the update work due when the program starts, and tells the caller whether to go on or exit.
 * An uninstall start runs the hook, clears the staging folder and exits. Other starts first wait
 * for the old process if they follow a restart, then clear away what earlier updates left, and
 * only then apply a download that is waiting. The wait has to come before the cleaning, since
 * files of a running program may refuse to be removed.
 */
#include "veltrani/update/startup.hpp"

#include <charconv>
#include <cstddef>
#include <system_error>

#include "paths.hpp"
#include "veltrani/platform/atomic_write.hpp"
#include "veltrani/platform/files.hpp"
#include "veltrani/platform/process_wait.hpp"
#include "veltrani/update/version.hpp"

namespace veltrani::update {
namespace {

namespace fs = std::filesystem;

// The old files an apply moved aside: removed once nothing runs them. A file
// that cannot be removed yet stays listed for the next start.
void remove_old_files(const StartupOptions& o) {
    const fs::path list = o.staging_dir / std::string(kCleanupListName);
    auto text = platform::read_file_bounded(list, 1024 * 1024);
    if (!text || !text->has_value()) return;
    std::string left;
    const std::string& all = **text;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        // A last line without a line break still counts; `start` then passes the end and the loop
        // stops.
        if (end == std::string::npos) end = all.size();
        const std::string rel = all.substr(start, end - start);
        start = end + 1;
        // Only what an apply wrote there: relative names of moved-aside files.
        const bool plausible = !rel.empty() && rel.size() > kOldSuffix.size() && rel.front() != '/' &&
                               rel.find("..") == std::string::npos && rel.find(':') == std::string::npos &&
                               rel.ends_with(kOldSuffix);
        // A skipped line is not added to `left`, so it also drops out of the rewritten list.
        if (!plausible) continue;
        std::error_code ec;
        const fs::path p = o.install_dir / detail::utf8_path(rel);
        // A file that is already gone needs no more work and leaves the list too.
        if (fs::exists(p, ec) && !fs::remove(p, ec)) left += rel + "\n";
    }
    if (left.empty()) {
        platform::remove_file_quietly(list);
    } else {
        (void)platform::write_file_atomically(list, left);
    }
}

// Downloads of this version or older have nothing left to give.
void remove_applied_downloads(const StartupOptions& o) {
    const auto current = Version::parse(o.current_version);
    if (!current) return;
    std::error_code ec;
    // With the error code given, a missing staging folder yields an empty loop instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(o.staging_dir, ec)) {
        const auto v = Version::parse(detail::path_utf8(entry.path().filename()));
        // With 1.2.0 running, folders 1.1.0 and 1.2.0 go and 1.3.0 stays. Names that are not
        // versions are left alone.
        if (v && *v <= *current && entry.is_directory(ec)) fs::remove_all(entry.path(), ec);
    }
}

}  // namespace

StartupAction run_startup_step(const std::vector<std::string>& args, const StartupOptions& o) {
    if (!args.empty() && args[0] == kUninstallFlag) {
        if (o.on_uninstall) o.on_uninstall(o.current_version);
        std::error_code ec;
        if (!o.staging_dir.empty()) fs::remove_all(o.staging_dir, ec);
        return StartupAction::Exit;
    }
    if (args.size() >= 2 && args[0] == kRestartedFlag) {
        std::uint32_t pid = 0;
        const std::string& text = args[1];
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
        // The whole text must be a number: "12x" is not waited for, and the start simply goes on.
        if (ec == std::errc{} && end == text.data() + text.size()) platform::wait_for_process_exit(pid, o.restart_wait);
    }
    if (!o.staging_dir.empty() && !o.install_dir.empty()) {
        remove_old_files(o);
        remove_applied_downloads(o);
    }
    if (o.apply_downloaded_update && o.open_manager) {
        if (auto manager = o.open_manager()) {
            auto waiting = manager->downloaded_update();
            // If there is nothing waiting or the apply fails, the current version carries on.
            if (waiting && waiting->has_value() && manager->apply_and_restart(**waiting)) return StartupAction::Exit;
        }
    }
    return StartupAction::Continue;
}

std::vector<std::string> without_startup_arguments(std::vector<std::string> args) {
    // Exactly what `run_startup_step` looks at: the flag first, the restarted
    // task's process id after it.
    std::size_t taken = 0;
    if (!args.empty() && args[0] == kUninstallFlag) taken = 1;
    // A flag with no process id after it is taken alone; taking two would erase past the end.
    if (!args.empty() && args[0] == kRestartedFlag) taken = args.size() >= 2 ? 2 : 1;
    args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(taken));
    return args;
}

}  // namespace veltrani::update
