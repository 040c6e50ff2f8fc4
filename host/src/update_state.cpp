/*
 * Decides what the update row offers, which feed to use, when a check is due and what to ask
 * before an install. A finished check or download goes through state_after_report, and the state
 * it gives is what update_row turns into text and an action. The caller holds that state and the
 * time of the last check; the only outside thing looked at here is whether a feed folder exists.
 */
#include "veltrani/host/update_state.hpp"

#include <system_error>

#include "veltrani/platform/path_text.hpp"

namespace veltrani::host {
namespace {

std::string_view trim_update_text(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

// The two states with work under way carry no action and are the only ones to set the last field,
// so the row cannot start a second check or download meanwhile.
UpdateRow update_row(const UpdateState& state) {
    using K = UpdateState::Kind;
    switch (state.kind) {
        case K::Idle: return {"Check for Updates…", std::nullopt, "check_update", false};
        case K::Checking: return {"Checking for updates…", std::nullopt, std::nullopt, true};
        case K::UpToDate: return {"Check for Updates…", "Up to date", "check_update", false};
        case K::Available: return {"Download", "v" + state.text + " available", "download_update", false};
        case K::Downloading: return {"Downloading update…", std::nullopt, std::nullopt, true};
        case K::ReadyToInstall: return {"Install and Restart", "v" + state.text + " ready", "install_update", false};
        case K::Failed: return {"Check for Updates…", "Couldn't check", "check_update", false};
    }
    return {"Check for Updates…", std::nullopt, "check_update", false};
}

// A blank environment value counts as unset. An existing directory becomes a folder feed; other
// text, a mistyped folder path included, is taken as a web feed.
UpdateFeedChoice choose_update_feed(const std::optional<std::string>& env_value, std::string_view built_in) {
    if (env_value) {
        const std::string_view text = trim_update_text(*env_value);
        if (!text.empty()) {
            const std::filesystem::path folder = platform::path_from_utf8(text);
            std::error_code ec;
            if (std::filesystem::is_directory(folder, ec)) {
                return {UpdateFeedChoice::Kind::Folder, {}, folder};
            }
            return {UpdateFeedChoice::Kind::Web, std::string(text), {}};
        }
    }
    return {UpdateFeedChoice::Kind::Web, std::string(built_in), {}};
}

bool update_check_due(bool supported, bool in_flight, std::optional<std::uint64_t> last_check, std::uint64_t now) {
    if (!supported || in_flight) return false;
    if (!last_check) return true;
    // A clock set back counts as no time passed. With now = 100 and a last check at 500, plain
    // unsigned subtraction would wrap to a huge value and make a check due at once.
    const std::uint64_t elapsed = now > *last_check ? now - *last_check : 0;
    return elapsed >= kUpdateCheckIntervalSecs;
}

// Failure is tested first, for checks and downloads alike. For a check that worked, having a text
// at all is what means an update was found.
UpdateState state_after_report(const UpdateReport& report) {
    using K = UpdateState::Kind;
    if (report.failed) return {K::Failed, report.text.value_or("")};
    if (report.kind == UpdateReport::Kind::Download) return {K::ReadyToInstall, report.text.value_or("")};
    if (report.text) return {K::Available, *report.text};
    return {K::UpToDate, {}};
}

// No value means no device would lose a location, so nothing needs asking. One or two devices are
// named; three or more are only counted.
std::optional<std::string> install_update_question(const std::vector<DeviceSnapshot>& devices) {
    std::vector<std::string> names;
    for (const DeviceSnapshot& d : devices) {
        if (!d.paused && !d.stale && d.status.report.session == state::SessionState::Spoofing) {
            names.push_back(device_label(d));
        }
    }
    if (names.empty()) return std::nullopt;
    std::string who;
    if (names.size() == 1) {
        who = names[0];
    } else if (names.size() == 2) {
        who = names[0] + " and " + names[1];
    } else {
        who = std::to_string(names.size()) + " devices";
    }
    return "Installing this update restarts Veltrani GPS, so " + who +
           " will go back to your real location. You can set it again straight after.";
}

}  // namespace veltrani::host
