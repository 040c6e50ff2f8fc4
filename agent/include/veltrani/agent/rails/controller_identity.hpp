// This computer's identity towards the other computers that serve the same
// phone: a lasting controller id (kept in the data folder's "controller-id")
// and a display name people recognise. The run loop takes both once at
// start-up; neither call fails.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "veltrani/platform/clock.hpp"

namespace veltrani::agent {

inline constexpr std::string_view kControllerIdFileName = "controller-id";
inline constexpr std::string_view kIdentityLogTarget = "veltrani_gps_agent::identity";
inline constexpr std::string_view kFallbackComputerName = "Windows PC";
// The id names this computer's report file on the phone, so only plain
// names are taken from the file.
inline constexpr std::size_t kMaxControllerIdLength = 64;

// 1 to 64 characters of [0-9A-Za-z_-].
bool is_acceptable_controller_id(std::string_view id);

using ControllerIdBytes = std::array<std::uint8_t, 16>;

// Where a fresh id comes from; replaceable for tests.
struct ControllerIdSources {
    // Fills the bytes from the system's cryptographic source; false when the
    // source failed.
    std::function<bool(ControllerIdBytes&)> random_bytes;
    // Read only for the weak fallback.
    const platform::Clock* clock = nullptr;
    std::function<std::uint32_t()> process_id;
};
ControllerIdSources system_controller_id_sources();

// The id stored in data_dir/controller-id (trimmed of white space), when it
// is an acceptable id; otherwise a freshly minted one, stored in its place
// (without creating the data folder). A failed store is logged and the new
// id serves this run only.
std::string load_or_mint_controller_id(const std::filesystem::path& data_dir);
std::string load_or_mint_controller_id(const std::filesystem::path& data_dir, const ControllerIdSources& sources);

// The 16 bytes used when the system's random source fails: a mix of the
// wall time in nanoseconds since 1970 (0 before 1970) and the process id.
ControllerIdBytes weak_controller_id_bytes(std::chrono::system_clock::time_point now, std::uint32_t pid);
// 32 lower-case hex digits, first byte first.
std::string format_controller_id(const ControllerIdBytes& bytes);

// Where the display name comes from; replaceable for tests.
struct DisplayNameSources {
    std::function<std::optional<std::string>(std::string_view)> get_env;
    // The standard output of `hostname` when it ran and exited with 0.
    std::function<std::optional<std::string>()> run_hostname;
};
DisplayNameSources system_display_name_sources();

// COMPUTERNAME when set and not blank, else what `hostname` prints, else
// "Windows PC"; trimmed, never empty.
std::string computer_display_name();
std::string computer_display_name(const DisplayNameSources& sources);

// Strips Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace veltrani::agent
