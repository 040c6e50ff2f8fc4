/*
 * Table-driven checks of the update decisions: what the update row shows, which state follows a
 * report, when a check is due, where updates come from and what to ask before installing. Each
 * test feeds its own rows to one function and compares whole results, and no state passes between
 * tests, so their order doesn't matter. EXPECT rather than ASSERT lets the remaining rows run
 * after a mismatch.
 */
#include <gtest/gtest.h>

#include "veltrani/host/update_state.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace veltrani::host {
namespace {

using K = UpdateState::Kind;

// Checking and Downloading carry no command and set the last flag, so the row offers nothing to
// press while work is under way. Failed keeps the command of Idle, which lets the user check
// again.
TEST(UpdateRowTexts, EveryState) {
    struct Case {
        UpdateState state;
        UpdateRow row;
    };
    const Case cases[] = {
        {{K::Idle, ""}, {"Check for Updates…", std::nullopt, "check_update", false}},
        {{K::Checking, ""}, {"Checking for updates…", std::nullopt, std::nullopt, true}},
        {{K::UpToDate, ""}, {"Check for Updates…", "Up to date", "check_update", false}},
        {{K::Available, "1.2.0"}, {"Download", "v1.2.0 available", "download_update", false}},
        {{K::Downloading, ""}, {"Downloading update…", std::nullopt, std::nullopt, true}},
        {{K::ReadyToInstall, "1.2.0"}, {"Install and Restart", "v1.2.0 ready", "install_update", false}},
        // The failure's own text is never shown.
        {{K::Failed, "could not download releases.json: timeout"},
         {"Check for Updates…", "Couldn't check", "check_update", false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_row(c.state), c.row) << static_cast<int>(c.state.kind);
    }
}

// The report's text depends on the flag before it: a failure's reason when true, a version when
// false. A successful check without text means there is nothing newer, while "1.2.0" gives
// Available after a check and ReadyToInstall after a download.
TEST(UpdateReports, TurnIntoTheNextState) {
    using R = UpdateReport::Kind;
    struct Case {
        UpdateReport report;
        UpdateState state;
    };
    const Case cases[] = {
        {{R::Check, false, std::nullopt}, {K::UpToDate, ""}},
        {{R::Check, false, "1.2.0"}, {K::Available, "1.2.0"}},
        {{R::Check, true, "this build cannot update itself"}, {K::Failed, "this build cannot update itself"}},
        {{R::Download, false, "1.2.0"}, {K::ReadyToInstall, "1.2.0"}},
        {{R::Download, true, "the update is no longer available"}, {K::Failed, "the update is no longer available"}},
    };
    for (const auto& c : cases) EXPECT_EQ(state_after_report(c.report), c.state);
}

// The limit is inclusive: 86399 seconds after the last start is too early, 86400 is due. A last
// start in the future must not be due, though plain unsigned subtraction would wrap to a huge age.
// An unsupported build or a check in flight overrides any age, even 90000 seconds.
TEST(UpdateCheckDue, OncePerDayFromTheLastStart) {
    constexpr std::uint64_t now = 1'700'000'000;
    struct Case {
        bool supported;
        bool in_flight;
        std::optional<std::uint64_t> last;
        bool due;
    };
    const Case cases[] = {
        {true, false, std::nullopt, true},
        {true, false, now - 86399, false},
        {true, false, now - 86400, true},
        {true, false, now + 5000, false},  // the clock went back
        {false, false, std::nullopt, false},
        {true, true, std::nullopt, false},
        {true, true, now - 90000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_check_due(c.supported, c.in_flight, c.last, now), c.due)
            << c.supported << c.in_flight << (c.last ? *c.last : 0);
    }
}

TEST(UpdateFeedChoiceRule, EnvironmentFolderAddressOrBuiltIn) {
    // The folder has to exist while the rows run: its path gives a Folder choice, whereas the same
    // path plus "/missing" is taken as a Web address.
    veltrani::testing::TempDir dir;
    const std::string built_in = "https://downloads.example/gps/windows/";
    const std::string folder = dir.path().string();
    using F = UpdateFeedChoice::Kind;
    struct Case {
        std::optional<std::string> env;
        UpdateFeedChoice choice;
    };
    // Surrounding spaces and tabs are trimmed before the choice, so a blank value counts as unset
    // and falls back to the built-in address.
    const Case cases[] = {
        {std::nullopt, {F::Web, built_in, {}}},
        {"", {F::Web, built_in, {}}},
        {"   ", {F::Web, built_in, {}}},
        {folder, {F::Folder, "", dir.path()}},
        {"  " + folder + "\t", {F::Folder, "", dir.path()}},
        {folder + "/missing", {F::Web, folder + "/missing", {}}},
        {" https://mirror.example/gps/windows/ ", {F::Web, "https://mirror.example/gps/windows/", {}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_update_feed(c.env, built_in), c.choice) << (c.env ? *c.env : "(unset)");
    }
}

// Every device gets the same udid, which makes the label for a nameless one predictable. An empty
// name leaves the device summary unset, while a blank one still fills it.
DeviceSnapshot device(std::string name, state::SessionState session, bool paused = false, bool stale = false) {
    DeviceSnapshot d;
    d.status.udid = "00008110-001A2B3C4D5E6F70";
    d.status.report.session = session;
    if (!name.empty()) d.status.report.device = state::DeviceSummary{std::move(name), "iPhone15,2", "17.4"};
    d.paused = paused;
    d.stale = stale;
    return d;
}

// Only sessions that are spoofing and neither paused nor stale count; with none, there is no
// question. In the row with "Paused", two of three devices count, giving "A and B"; three counted
// devices become a number. A blank name falls back to the first eight characters of the udid.
TEST(UpdateInstallQuestion, NamesTheDevicesThatLoseTheirLocation) {
    using S = state::SessionState;
    const std::string lead = "Installing this update restarts Veltrani GPS, so ";
    const std::string tail = " will go back to your real location. You can set it again straight after.";
    struct Case {
        std::vector<DeviceSnapshot> devices;
        std::optional<std::string> who;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{device("A", S::Idle), device("B", S::Lost)}, std::nullopt},
        {{device("A", S::Spoofing, true), device("B", S::Spoofing, false, true)}, std::nullopt},
        {{device("A", S::Spoofing)}, "A"},
        {{device("A", S::Spoofing), device("Paused", S::Spoofing, true), device("B", S::Spoofing)}, "A and B"},
        {{device("A", S::Spoofing), device("B", S::Spoofing), device("C", S::Spoofing)}, "3 devices"},
        {{device("  ", S::Spoofing)}, "Device 00008110…"},
    };
    for (const auto& c : cases) {
        const auto got = install_update_question(c.devices);
        if (c.who) {
            // An optional without a value never equals a string, so a missing question fails here
            // too.
            EXPECT_EQ(got, lead + *c.who + tail);
        } else {
            EXPECT_EQ(got, std::nullopt);
        }
    }
}

}  // namespace
}  // namespace veltrani::host
