// The self-update front end's portable half: the state the panel's update
// row shows and its texts, the choice of feed, when the daily check is due,
// what a worker's report turns the state into, and the question asked
// before an install takes the devices' locations away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/host/devices.hpp"

namespace veltrani::host {

struct UpdateState {
    enum class Kind : std::uint8_t { Idle, Checking, UpToDate, Available, Downloading, ReadyToInstall, Failed };
    Kind kind = Kind::Idle;
    std::string text;  // Available, ReadyToInstall: the version; Failed: the failure text
    bool operator==(const UpdateState&) const = default;
};

// The panel's update row; an absent command makes it not clickable.
struct UpdateRow {
    std::string label;
    std::optional<std::string> note;
    std::optional<std::string> command;
    bool busy = false;
    bool operator==(const UpdateRow&) const = default;
};

UpdateRow update_row(const UpdateState& state);

// Where updates come from: a web folder or a local one.
struct UpdateFeedChoice {
    enum class Kind : std::uint8_t { Web, Folder };
    Kind kind = Kind::Web;
    std::string address;          // Web
    std::filesystem::path folder;  // Folder
    bool operator==(const UpdateFeedChoice&) const = default;
};

inline constexpr std::string_view kUpdateFeedVariable = "VELTRANI_UPDATE_FEED";

// `env_value` is VELTRANI_UPDATE_FEED (none when unset or not Unicode): its
// trimmed text when not empty, as a folder when one exists there, else as an
// address; otherwise the built-in feed.
UpdateFeedChoice choose_update_feed(const std::optional<std::string>& env_value, std::string_view built_in);

inline constexpr std::uint64_t kUpdateCheckIntervalSecs = 86400;

// The daily check: supported, nothing in flight, and no check started in the
// last 86,400 s (a clock that went back counts as no time passed).
bool update_check_due(bool supported, bool in_flight, std::optional<std::uint64_t> last_check, std::uint64_t now);

// What a check or download thread reports.
struct UpdateReport {
    enum class Kind : std::uint8_t { Check = 0, Download = 1 };
    Kind kind = Kind::Check;
    bool failed = false;
    // A check: the newer version, if any; a download: the version downloaded;
    // a failure: its text.
    std::optional<std::string> text;
};

UpdateState state_after_report(const UpdateReport& report);

// The devices an install takes off their simulated location: not paused, not
// stale, spoofing. None when there are none; otherwise the question to ask.
std::optional<std::string> install_update_question(const std::vector<DeviceSnapshot>& devices);

}  // namespace veltrani::host
