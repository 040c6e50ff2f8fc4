/*
 * Works out where state lives on disk: a data folder taken from the environment or the platform,
 * and below it one folder per device. Every per-device path passes through device_dir_path, which
 * checks the udid before it becomes part of a path, so a refused udid gives no path at all. The
 * path functions only build paths; the folders are made by create_data_dir and create_device_dir.
 */
#include "veltrani/state/paths.hpp"

#include "veltrani/platform/env.hpp"
#include "veltrani/platform/files.hpp"
#include "veltrani/platform/folders.hpp"
#include "veltrani/platform/path_text.hpp"

namespace veltrani::state {
namespace {

std::optional<Path> device_file(const Path& data_dir, std::string_view udid, std::string_view name) {
    auto dir = device_dir_path(data_dir, udid);
    if (!dir) return std::nullopt;
    return *dir / name;
}

}  // namespace

Path resolve_data_dir() {
    // An empty override counts as unset. A set one is used as it stands, without the product
    // folder name that the other choices append.
    if (auto dir = platform::get_env("VELTRANI_GPS_DIR"); dir && !dir->empty()) return platform::path_from_utf8(*dir);
    // The choice between the two is made on presence alone.
    std::optional<std::string> base = platform::get_env("LOCALAPPDATA");
    // An empty LOCALAPPDATA still counts as present, so USERPROFILE is not tried and the search
    // moves on to the platform folder.
    if (!base) base = platform::get_env("USERPROFILE");
    if (base && !base->empty()) return platform::path_from_utf8(*base) / kProductDirName;
    // Where the platform keeps per-user application data (not on Windows,
    // where the variables above are that place); the temporary folder would
    // lose the state at every reboot.
    if (auto local = platform::local_app_data_dir()) return *local / kProductDirName;
    return platform::user_temp_dir() / kProductDirName;
}

Path resolve_log_dir() { return resolve_data_dir() / "logs"; }

// Accepts a udid only as a single folder name: separators, a colon, "." or ".." could lead
// elsewhere, and the other punctuation refused here is what Windows bars from file names. Bytes
// from 0x80 up pass, so UTF-8 text is accepted.
bool is_valid_udid_component(std::string_view udid) {
    if (udid.empty() || udid == "." || udid == "..") return false;
    for (char ch : udid) {
        // Plain char may be signed; without the cast a byte such as 0xC3 would be negative, fall
        // below 0x20 and be refused.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
        switch (c) {
            case '\\':
            case '/':
            case ':':
            case '<':
            case '>':
            case '"':
            case '|':
            case '?':
            case '*': return false;
            default: break;
        }
    }
    // Windows drops a trailing dot or space, so "A." would name the folder "A".
    const char last = udid.back();
    return last != '.' && last != ' ';
}

Path device_index_path(const Path& data_dir) { return data_dir / "devices.json"; }
Path devices_dir_path(const Path& data_dir) { return data_dir / "devices"; }

std::optional<Path> device_dir_path(const Path& data_dir, std::string_view udid) {
    if (!is_valid_udid_component(udid)) return std::nullopt;
    return devices_dir_path(data_dir) / platform::path_from_utf8(udid);
}

std::optional<Path> device_status_path(const Path& d, std::string_view u) { return device_file(d, u, "status.json"); }
std::optional<Path> device_control_path(const Path& d, std::string_view u) { return device_file(d, u, "control.json"); }
std::optional<Path> device_desired_path(const Path& d, std::string_view u) { return device_file(d, u, "desired.json"); }
std::optional<Path> device_route_path(const Path& d, std::string_view u) { return device_file(d, u, "route.json"); }
std::optional<Path> device_route_progress_path(const Path& d, std::string_view u) {
    return device_file(d, u, "route-progress.json");
}
std::optional<Path> device_steering_state_path(const Path& d, std::string_view u) {
    return device_file(d, u, "steering-state.json");
}
std::optional<Path> device_pairing_health_path(const Path& d, std::string_view u) {
    return device_file(d, u, "pairing-health.json");
}
std::optional<Path> device_rp_pairing_path(const Path& d, std::string_view u) {
    return device_file(d, u, "rp-pairing.plist");
}

veltrani::Result<void, platform::OsError> create_data_dir(const Path& data_dir) {
    return platform::create_private_directories(data_dir);
}

veltrani::Result<Path, platform::OsError> create_device_dir(const Path& data_dir, std::string_view udid) {
    auto dir = device_dir_path(data_dir, udid);
    // Nothing is created for a refused udid, and the caller gets the same error type as for a
    // failed creation.
    if (!dir) return veltrani::err(platform::OsError::custom("invalid udid for a device folder"));
    auto made = platform::create_private_directories(*dir);
    if (!made) return veltrani::err(std::move(made).error());
    return *dir;
}

}  // namespace veltrani::state
