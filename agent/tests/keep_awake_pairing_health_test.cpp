/*
 * Tests two small pieces of the agent: the guard that holds a system keep-awake request, and the
 * per-device pairing files under the data folder. The guard runs against a fake power system that
 * counts calls, while captured log events show what was reported and at which level. Its state
 * carries over from call to call, so the order of calls within a test decides the expected counts
 * and lines. The file tests write into a temporary folder, read the results back, and check that
 * damaged files fall back to defaults with a single warning for each problem.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "veltrani/agent/rails/keep_awake.hpp"
#include "veltrani/agent/rails/pairing_health.hpp"
#include "veltrani/testing/fake_phone.hpp"
#include "veltrani/testing/log_capture.hpp"

namespace {

using namespace veltrani;
using namespace veltrani::agent;
namespace vt = veltrani::testing;

// Stands in for the system's power calls. The callbacks from requests() capture this, so a
// FakePower must be declared before the guard that uses it and so be destroyed after it; the guard
// may still end a request in its destructor.
struct FakePower {
    int made = 0;
    int ended = 0;
    int attempts = 0;
    bool fail = false;
    std::string failure = "PowerSetRequest failed";
    PowerRequests requests() {
        return PowerRequests{[this]() -> Result<platform::KeepAwakeRequest, std::string> {
                                 // Counted before the failure check, so attempts includes refused
                                 // requests while made counts only granted ones.
                                 ++attempts;
                                 if (fail) return err(failure);
                                 return platform::KeepAwakeRequest(++made);
                             },
                             [this](platform::KeepAwakeRequest) { ++ended; }};
    }
};

std::vector<std::string> messages(vt::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& e : logs.sink().events()) out.push_back(e.message);
    return out;
}

TEST(KeepAwake, OneRequestWhileWantedAndEndedOnceReleased) {
    vt::LogCapture logs;
    FakePower power;
    {
        KeepAwakeGuard guard(power.requests());
        set_keep_awake(guard, false);  // never engaged: nothing at all
        EXPECT_EQ(power.made, 0);
        // Ten calls while wanted must lead to one request, because the guard already holds it
        // after the first.
        for (int i = 0; i < 10; ++i) set_keep_awake(guard, true);
        EXPECT_EQ(power.made, 1);
        set_keep_awake(guard, false);
        set_keep_awake(guard, true);
        EXPECT_EQ(power.made, 2);
        EXPECT_EQ(power.ended, 1);
    }  // destroyed while engaged
    // The second request was still held when the scope closed, so the destructor has to end it and
    // log the release.
    EXPECT_EQ(power.ended, 2);
    EXPECT_EQ(messages(logs), (std::vector<std::string>{"keep-awake engaged", "keep-awake released",
                                                        "keep-awake engaged", "keep-awake released"}));
}

// Where the system refuses power requests (wine does), every tick that
// wants one tries again; the warning is given once per change, not per tick.
TEST(KeepAwake, AFailingRequestIsTriedEveryTimeAndWarnedOncePerChange) {
    vt::LogCapture logs;
    FakePower power;
    power.fail = true;
    power.failure = "PowerCreateRequest failed";
    KeepAwakeGuard guard(power.requests());
    // One warning and 14 debug lines come from these 15 calls, since the failure text stays the
    // same.
    for (int i = 0; i < 15; ++i) set_keep_awake(guard, true);
    EXPECT_EQ(power.attempts, 15);
    EXPECT_FALSE(guard.held());
    power.failure = "PowerSetRequest failed";  // a different failure is news
    for (int i = 0; i < 3; ++i) set_keep_awake(guard, true);
    // Nothing is held, so this ends no request and logs no release. It does make the guard forget
    // the last failure, which is why the same text is warned about again below.
    set_keep_awake(guard, false);  // the location is no longer held...
    for (int i = 0; i < 3; ++i) set_keep_awake(guard, true);  // ...and is again
    power.fail = false;
    set_keep_awake(guard, true);
    EXPECT_TRUE(guard.held());
    release_keep_awake(guard);
    power.fail = true;
    for (int i = 0; i < 2; ++i) set_keep_awake(guard, true);  // failing again after a success
    // 15 + 3 + 3 failed tries, one success and 2 more failures make 24; the calls with false try
    // nothing.
    EXPECT_EQ(power.attempts, 24);
    EXPECT_EQ(power.ended, 1);

    // Above debug, in order; the repeats went to debug.
    auto line = [](log::Level level, std::string_view message) {
        return std::string(log::level_name(level)) + " " + std::string(message);
    };
    std::vector<std::string> shown;
    int debug = 0;
    for (const auto& e : logs.sink().events()) {
        if (e.level != log::Level::Debug) {
            shown.push_back(line(e.level, e.message));
            continue;
        }
        EXPECT_TRUE(e.message.starts_with("keep-awake unavailable: ")) << e.message;
        ++debug;
    }
    const auto warn = log::Level::Warn;
    const auto info = log::Level::Info;
    EXPECT_EQ(shown, (std::vector<std::string>{line(warn, "keep-awake unavailable: PowerCreateRequest failed"),
                                               line(warn, "keep-awake unavailable: PowerSetRequest failed"),
                                               line(warn, "keep-awake unavailable: PowerSetRequest failed"),
                                               line(info, "keep-awake engaged"), line(info, "keep-awake released"),
                                               line(warn, "keep-awake unavailable: PowerSetRequest failed")}));
    // Repeats per run of failures: 15, 3, 3 and 2 tries, each less the first, which was a warning.
    EXPECT_EQ(debug, 14 + 2 + 2 + 1);
}

TEST(KeepAwake, ThePlatformRequestWorksHere) {
    // Built without callbacks, so this uses the platform's own request, and the test needs a
    // system that grants one.
    KeepAwakeGuard guard;
    set_keep_awake(guard, true);
    EXPECT_TRUE(guard.held());
}

TEST(PairingHealthFiles, RoundTripAndBadFilesReadAsDefault) {
    vt::LogCapture logs;
    vt::TempDir dir;
    const std::string udid = "00008110-000A1B2C3D4E5F60";
    state::PairingHealth h;
    h.refusals = 4;
    h.repairs = 1;
    write_pairing_health(dir.path(), udid, h);
    // First round trip with verified_at left unset; the second, below, sets it.
    EXPECT_EQ(read_pairing_health(dir.path(), udid), h);

    h.verified_at = 1700000000;
    write_pairing_health(dir.path(), udid, h);
    std::ifstream in(dir.path() / "devices" / udid / "pairing-health.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Pins the exact bytes, including the field order and the missing final newline, so a change
    // of format shows up here.
    EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"refusals\": 4,\n  \"repairs\": 1,\n  \"verified_at\": 1700000000\n}");

    EXPECT_TRUE(logs.sink().events().empty());
    // A file that does not parse reads as the default, with one warning for
    // each problem however often it is read.
    for (std::string bad : {"", "{\"refusals\": 4", "{\"refusals\": \"4\"}"}) {
        vt::write_file(dir.path() / "devices" / udid / "pairing-health.json", bad);
        // Counting from here shows that two reads add one warning, and that a new kind of damage
        // to the same device's file is reported again.
        const std::size_t before = logs.sink().events().size();
        EXPECT_EQ(read_pairing_health(dir.path(), udid), state::PairingHealth{}) << bad;
        EXPECT_EQ(read_pairing_health(dir.path(), udid), state::PairingHealth{}) << bad;
        const auto events = logs.sink().events();
        ASSERT_EQ(events.size(), before + 1) << bad;
        EXPECT_EQ(events.back().level, veltrani::log::Level::Warn);
        EXPECT_EQ(events.back().message.rfind("invalid pairing-health.json for ", 0), 0u) << events.back().message;
    }
    // Drops the warnings from the bad files, so the final check sees only what clearing logs.
    logs.sink().clear();
    clear_pairing_health(dir.path(), udid);
    clear_pairing_health(dir.path(), udid);  // nothing left: still quiet
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "devices" / udid / "pairing-health.json"));
    EXPECT_TRUE(logs.sink().events().empty());
}

TEST(PairingHealthFiles, CredentialListingSkipsFilesLinksAndEmptyFolders) {
    vt::TempDir dir;
    EXPECT_TRUE(list_wifi_credential_devices(dir.path()).empty());  // no devices folder
    const auto devices = dir.path() / "devices";
    // Created out of order to show that the listing sorts. The folder "empty" never gets a record
    // and must be left out.
    for (const char* udid : {"B", "A", "AB", "empty"}) std::filesystem::create_directories(devices / udid);
    for (const char* udid : {"B", "A", "AB"}) vt::write_file(devices / udid / "rp-pairing.plist", "x");
    vt::write_file(devices / "plainfile", "x");
    // The link leads to a folder that does hold a record, so following it would list A's
    // credentials a second time as "linked".
    std::filesystem::create_directory_symlink(devices / "A", devices / "linked");
    std::vector<std::string> udids;
    for (const auto& d : list_wifi_credential_devices(dir.path())) {
        udids.push_back(d.udid);
        EXPECT_EQ(d.rp_pairing_path, devices / d.udid / "rp-pairing.plist");
    }
    EXPECT_EQ(udids, (std::vector<std::string>{"A", "AB", "B"}));
}

}  // namespace
