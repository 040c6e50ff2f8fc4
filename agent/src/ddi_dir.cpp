/*
 * Keeps the choice of developer image folder and can have Xcode's tools fetch the images.
 * set_ddi_dir checks a folder and stores its absolute path as plain text in the data folder;
 * read_ddi_dir_setting later gives that path back unless an environment variable overrides it.
 * provision_ddis is separate: it runs xcrun and leaves the stored setting alone.
 */
#include "veltrani/agent/ddi_dir.hpp"

#include <fmt/format.h>

#include <system_error>

#include "text_util.hpp"
#include "veltrani/agent/logging.hpp"
#include "veltrani/agent/state_access.hpp"
#include "veltrani/core/ddi_locator.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/env.hpp"
#include "veltrani/platform/files.hpp"
#include "veltrani/platform/os_error.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/platform/process.hpp"
#include "veltrani/platform/atomic_write.hpp"
#include "veltrani/state/paths.hpp"

namespace veltrani::agent {
namespace {

namespace fs = std::filesystem;

// Looks at the entry itself and does not follow links, so a link whose target is gone still counts
// as present.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

// Any one of the three names is enough, and nothing is opened. core::check_ddi_folder, used when a
// folder is set, also judges whether the image is usable.
bool is_ddi_folder(const fs::path& folder) {
    return entry_exists(folder / "Image.dmg") || entry_exists(folder / "BuildManifest.plist") ||
           entry_exists(folder / "Restore" / "BuildManifest.plist");
}

// A non-empty VELTRANI_DDI_DIR wins and is returned untrimmed. Otherwise the file is read with a
// bound of 64 KiB, and a missing, non-UTF-8 or blank one means no setting. Whether the folder
// still exists is not checked here.
std::optional<std::string> read_ddi_dir_setting(const fs::path& data_dir) {
    if (auto env = platform::get_env("VELTRANI_DDI_DIR"); env && !env->empty()) return *env;
    const auto text = read_bounded_file(data_dir / kDdiDirFileName, 64 * 1024);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    const std::string_view trimmed = trim_ascii(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Returns 0 when the setting was stored or cleared and 1 otherwise. The file is written only after
// each check has passed, so a refused folder leaves the former setting in force.
int set_ddi_dir(const fs::path& data_dir, const std::optional<std::string>& path, Console& console) {
    if (auto made = state::create_data_dir(data_dir); !made) {
        console.err("cannot create data dir: " + made.error().to_string());
        return 1;
    }
    const fs::path file = data_dir / kDdiDirFileName;
    const std::string_view folder = path ? trim_ascii(*path) : std::string_view();
    // No path, an empty one and one of blanks alone all mean "clear".
    if (folder.empty()) {
        platform::remove_file_quietly(file);
        console.out("developer image folder cleared (using Xcode's copy)");
        console.out(std::string(kWindowsImageHint));
        return 0;
    }
    // Stored absolute: a relative folder would later be taken from wherever
    // the agent happens to run.
    std::error_code ec;
    // Run from /work/a, "../img" becomes /work/a/../img and then /work/img. The second step works
    // on the text alone and does not resolve links.
    const fs::path absolute = fs::absolute(platform::path_from_utf8(folder), ec).lexically_normal();
    if (ec) {
        console.err("could not resolve the folder: " + platform::OsError::from(ec).to_string());
        return 1;
    }
    // The same test as the doctor's and the mount's: a folder is taken only
    // when the image in it can be mounted from.
    const core::DdiFolderCheck check = core::check_ddi_folder(absolute);
    if (check.state == core::DdiFolderState::NoImage) {
        console.err(
            "That folder doesn't contain a developer image. Expected Image.dmg (with BuildManifest.plist and "
            "Image.dmg.trustcache) or an Xcode Restore bundle (BuildManifest.plist).");
        return 1;
    }
    if (check.state == core::DdiFolderState::Unusable) {
        console.err(fmt::format("That folder's developer image can't be used: {} {}", check.problem,
                                core::kDdiUnusableAdvice));
        return 1;
    }
    // read_ddi_dir_setting ignores a file that is not valid UTF-8, so a name that cannot be
    // converted is refused now rather than lost later.
    const std::optional<std::string> stored = platform::path_to_utf8(absolute);
    if (!stored) {
        console.err("could not save the folder: its name is not Unicode text");
        return 1;
    }
    if (auto written = platform::write_state_file_atomically(file, *stored); !written) {
        console.err("could not save the folder: " + written.error().to_string());
        return 1;
    }
    console.out(fmt::format("developer image folder set: {}", *stored));
    return 0;
}

// Tells two failures apart, as each has its own advice: xcrun could not be started, or it ran and
// reported an error. Both go to the console and the log and return 1.
int provision_ddis(Console& console) {
    // Found through PATH only: a program of that name in the current folder
    // is not ours.
    auto program = platform::find_program_on_path("xcrun");
    // A failed search is wrapped in the same Result type as a failed start, so the single check
    // below handles both.
    veltrani::Result<platform::ProcessOutput, platform::OsError> ran =
        program ? platform::run_captured(*program, {"devicectl", "manage", "ddis", "update"})
                : veltrani::Result<platform::ProcessOutput, platform::OsError>(veltrani::err(program.error()));
    if (!ran) {
        const std::string error = ran.error().to_string();
        console.err("couldn't run xcrun devicectl: " + error);
        console.err("(xcrun comes with Xcode on a Mac; on Windows, import the developer image from the Xcode download "
                    "in Set Up\u2026 instead)");
        log::error(kAgentLogTarget, "provision-ddi: couldn't run xcrun devicectl", {{"error", error}});
        return 1;
    }
    if (!ran->success()) {
        // The tool's output may hold any bytes; it is made valid UTF-8 and trimmed before it is
        // shown and logged.
        const std::string text(trim_ascii(utf8_lossy(ran->stderr_bytes)));
        console.err("couldn't provision developer images: " + text);
        console.err("(this needs Xcode installed \u2014 the Command Line Tools alone don't include it)");
        log::error(kAgentLogTarget, "provision-ddi failed", {{"stderr", text}});
        return 1;
    }
    console.out("developer images provisioned");
    log::info(kAgentLogTarget, "provision-ddi: developer images provisioned");
    return 0;
}

}  // namespace veltrani::agent
