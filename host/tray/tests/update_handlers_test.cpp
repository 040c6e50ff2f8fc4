/*
 * Drives the tray's update handlers inside the test process: choosing a feed, checking,
 * downloading, installing, and the start-up arguments of the update framework. Every fixture test
 * begins with a local feed that lists no releases. A check or download runs on a worker thread and
 * reports back through an event posted to the fake window system. No event loop runs here, so
 * finish_worker takes that event and passes it to on_update_result, and until then the state stays
 * at Checking or Downloading. A test that starts a worker therefore collects its result before
 * looking at the outcome.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../../update/tests/feed_fixture.hpp"
#include "veltrani/host/open_at_login.hpp"
#include "veltrani/platform/child_process.hpp"
#include "veltrani/testing/manual_clock.hpp"
#include "veltrani/testing/temp_dir.hpp"
#include "veltrani/tray/tray_app.hpp"
#include "veltrani/ui/fake.hpp"
#include "veltrani/update/release.hpp"

namespace veltrani::tray {
namespace {

namespace fs = std::filesystem;
using K = UpdateState::Kind;

// Replaces the whole file, so a test can swap the feed's releases.json between two requests. The
// temporary stream closes at the end of the statement, which puts the text on disk before a worker
// can read it.
void put_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The tray's state with a fake window system, a hand-moved clock, a data
// folder and a local update feed of the test's own.
class UpdateHandlersTest : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so both variables are set again for each test;
    // a feed address left by an earlier test would otherwise carry over.
    void SetUp() override {
        ::setenv("VELTRANI_GPS_DIR", (tmp_ / "data").c_str(), 1);
        feed_ = tmp_ / "feed";
        put_text(feed_ / "releases.json", R"({"releases": []})");
        ::setenv("VELTRANI_UPDATE_FEED", feed_.c_str(), 1);
        app_.platform = &ui_;
        app_.clock = &clock_;
        app_.proxy = TrayProxy(ui_.proxy());
        // Nothing creates the no-agent path in the fresh temporary folder, so there is no program
        // there to start.
        app_.supervisor = std::make_unique<host::AgentSupervisor>(tmp_ / "no-agent", tmp_ / "data");
        app_.updates_supported = true;
    }

    // The one result the worker thread posts, handled as the loop would.
    void finish_worker() {
        // Waits at most 400 × 25 ms = 10 seconds. If the worker posts nothing, the loop ends and
        // the size check below fails instead of the test hanging.
        for (int i = 0; i < 400 && ui_.queued() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        auto events = ui_.take_queued();
        ASSERT_EQ(events.size(), 1u);
        auto* user = std::get_if<ui::UserEvent>(&events[0]);
        ASSERT_NE(user, nullptr);
        // The event's payload is held through a base type, so the cast proves it is the tray's
        // own. The events vector keeps owning it until this method returns, after the result has
        // been moved out.
        auto* posted = dynamic_cast<PostedTrayEvent*>(user->posted.get());
        ASSERT_NE(posted, nullptr);
        auto* finished = std::get_if<UpdateFinished>(&posted->event);
        ASSERT_NE(finished, nullptr);
        on_update_result(app_, std::move(*finished));
    }

    // Members are destroyed in reverse order: app_ goes first, while the window system and clock
    // it points to still exist, and the folder goes last.
    veltrani::testing::TempDir tmp_;
    fs::path feed_;
    ui::FakePlatform ui_;
    veltrani::testing::ManualClock clock_;
    TrayApp app_;
};

TEST_F(UpdateHandlersTest, FeedDecidesWhetherThisBuildCanUpdate) {
    struct Case {
        std::string env;
        bool supported;
    };
    const Case cases[] = {
        {feed_.string(), true},                          // an existing folder
        {"   ", true},                                   // the built-in https feed
        {"https://mirror.example/gps/windows/", true},
        {"http://127.0.0.1:9/gps/windows/", true},
        {"http://mirror.example/gps/windows/", false},  // plain http elsewhere
        {(tmp_ / "missing").string(), false},            // not a folder, and not an address
    };
    // The variable changes each round, so updates_supported() must read it on every call; an
    // answer kept from the first case, true, would fail the fifth.
    for (const auto& c : cases) {
        ::setenv("VELTRANI_UPDATE_FEED", c.env.c_str(), 1);
        EXPECT_EQ(updates_supported(), c.supported) << c.env;
    }
}

TEST_F(UpdateHandlersTest, CheckRunsOnceAndEndsUpToDate) {
    EXPECT_TRUE(update_check_due(app_));
    start_update_check(app_);
    EXPECT_EQ(app_.update_state.kind, K::Checking);
    EXPECT_TRUE(app_.update_in_flight);
    // The time is recorded when the check starts, not when it ends, so no second check falls due
    // while this one is running.
    EXPECT_EQ(app_.last_update_check, platform::unix_seconds_at(clock_.wall_now()));
    EXPECT_FALSE(update_check_due(app_));
    // A second check or a download meanwhile does nothing.
    start_update_check(app_);
    start_update_download(app_);
    EXPECT_EQ(app_.update_state.kind, K::Checking);
    finish_worker();
    // finish_worker accepted exactly one event and none followed, so the two ignored calls posted
    // no results of their own.
    EXPECT_EQ(ui_.queued(), 0u);
    EXPECT_EQ(app_.update_state, (UpdateState{K::UpToDate, ""}));
    EXPECT_FALSE(app_.update_in_flight);

    EXPECT_FALSE(update_check_due(app_));
    // A day is 86400 seconds: at 86399 the next check is not yet due, and one second later it is.
    clock_.advance(std::chrono::seconds(86399));
    EXPECT_FALSE(update_check_due(app_));
    clock_.advance(std::chrono::seconds(1));
    EXPECT_TRUE(update_check_due(app_));
}

TEST_F(UpdateHandlersTest, FailuresEndInFailed) {
    // A release that the project's key did not sign.
    put_text(feed_ / "releases.json",
             R"({"releases": [{"version": "99.0.0", "target": ")" + std::string(update::this_target()) +
                 R"(", "file": "a.tar.xz", "size": 10, "sha256": ")" + std::string(64, '0') +
                 R"(", "signature": ")" + std::string(128, '0') + R"("}]})");
    // The entry is for this target and has a high version, so the check picks it. The feed holds
    // no a.tar.xz, yet the error names the signature: the release is refused before its file
    // matters.
    start_update_check(app_);
    finish_worker();
    EXPECT_EQ(app_.update_state, (UpdateState{K::Failed, "release 99.0.0 is not signed with the release key"}));

    // The download asks the feed again and finds nothing newer.
    put_text(feed_ / "releases.json", R"({"releases": []})");
    // A download can start from Failed. The earlier result has to be handled first, because a
    // request made while one is in flight is ignored.
    start_update_download(app_);
    EXPECT_EQ(app_.update_state.kind, K::Downloading);
    finish_worker();
    EXPECT_EQ(app_.update_state, (UpdateState{K::Failed, "the update is no longer available"}));
}

TEST_F(UpdateHandlersTest, ATrayOnItsWayOutStopsItsCheckAndWaitsForIt) {
    // The feed's server takes the connection and never answers: left alone, the
    // check would still be in the network library as the process exits.
    update::testing::SilentServer server;
    ASSERT_TRUE(server.running());
    ::setenv("VELTRANI_UPDATE_FEED", server.url("https").c_str(), 1);
    start_update_check(app_);
    // Waits until the worker has really connected, so that the stop below interrupts a request in
    // progress and not one that has yet to begin.
    ASSERT_TRUE(server.accept_one(std::chrono::seconds(10)));
    EXPECT_EQ(app_.update_workers.running(), 1);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(app_.update_workers.stop_and_wait(kUpdateWorkerGrace));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    EXPECT_EQ(app_.update_workers.running(), 0);
    // A stopped worker still posts its result, which moves the state from Checking to Failed.
    finish_worker();
    EXPECT_EQ(app_.update_state, (UpdateState{K::Failed, "the update was stopped"}));
}

// The state claims 99.0.0 is ready, but the data folder holds no such download. Installing then
// falls back to a new check, and with no devices on record there is nothing to ask the user.
TEST_F(UpdateHandlersTest, InstallWithNothingWaitingChecksAgainAndKeepsRunning) {
    app_.update_state = UpdateState{K::ReadyToInstall, "99.0.0"};
    EXPECT_FALSE(install_update(app_));
    EXPECT_FALSE(app_.quitting);
    EXPECT_EQ(app_.update_state.kind, K::Checking);
    EXPECT_TRUE(ui_.boxes.empty());
    finish_worker();
    EXPECT_EQ(app_.update_state.kind, K::UpToDate);
}

TEST_F(UpdateHandlersTest, InstallAsksFirstWhenDevicesWouldLoseTheirLocation) {
    const fs::path data = tmp_ / "data";
    const std::uint64_t now = platform::unix_seconds_at(clock_.wall_now());
    put_text(data / "devices.json", R"({"version": 1, "devices": [{"udid": "aaaa"}, {"udid": "bbbb"}]})");
    // Both statuses carry the hand-moved clock's current time, so they count as fresh. The names
    // use the first letter of each udid: aaaa becomes Phone a and bbbb becomes Phone b.
    for (const char* udid : {"aaaa", "bbbb"}) {
        put_text(data / "devices" / udid / "status.json",
                 std::string(R"({"udid": ")") + udid +
                     R"(", "version": 1, "agent_version": "0.2.1", "connected": true, "session": "spoofing", )"
                     R"("remediation": "", "device": {"name": "Phone )" + std::string(udid, 1) +
                     R"(", "product_type": "iPhone15,2", "ios_version": "17.4"}, "updated_at": )" +
                     std::to_string(now) + "}");
    }
    app_.update_state = UpdateState{K::ReadyToInstall, "99.0.0"};
    // Cancel: nothing changes.
    EXPECT_FALSE(install_update(app_));
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_TRUE(ui_.boxes[0].ok_cancel);
    EXPECT_EQ(ui_.boxes[0].title, "Veltrani GPS");
    EXPECT_EQ(ui_.boxes[0].text,
              "Installing this update restarts Veltrani GPS, so Phone a and Phone b will go back to your real "
              "location. You can set it again straight after.");
    // No download exists here either, yet the state does not turn to Checking as in the test
    // above: the question comes before the search for the waiting update.
    EXPECT_EQ(app_.update_state.kind, K::ReadyToInstall);
    EXPECT_FALSE(app_.update_in_flight);
    EXPECT_FALSE(app_.quitting);
}

TEST_F(UpdateHandlersTest, UninstallTaskCleansUpAndEnds) {
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
    const auto exe = platform::current_executable_path();
    ASSERT_TRUE(exe);
    ASSERT_TRUE(host::register_open_at_login(*exe, true));
    // Makes sure the entry exists beforehand, so that NotRegistered further down is the task's
    // doing.
    ASSERT_NE(host::is_open_at_login(*exe).kind, host::OpenAtLoginState::Kind::NotRegistered);
    put_text(tmp_ / "data/onboarding-done", "1");
    put_text(tmp_ / "data/updates/99.0.0/release.json", "{}");

    // The task ends its process, so EXPECT_EXIT runs it in a child. The child inherits the
    // environment, and its changes on disk remain visible to the checks below.
    EXPECT_EXIT(configure_update_framework({"--veltrani-update-uninstall"}), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(host::is_open_at_login(*exe).kind, host::OpenAtLoginState::Kind::NotRegistered);
    EXPECT_FALSE(fs::exists(tmp_ / "data/onboarding-done"));
    EXPECT_FALSE(fs::exists(tmp_ / "data/updates"));
    // Without either it succeeds all the same.
    EXPECT_EXIT(configure_update_framework({"--veltrani-update-uninstall"}), ::testing::ExitedWithCode(0), "");
}

// The returned list is what is left for the program itself. The restart argument is removed
// together with the process id after it, while arguments the framework does not know pass through
// unchanged.
TEST_F(UpdateHandlersTest, OrdinaryStartGoesOnWithoutTheFrameworksArguments) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(configure_update_framework({}), Args{});
    EXPECT_EQ(configure_update_framework({"--some-other-argument"}), Args{"--some-other-argument"});
    // A restarted copy whose old process is already gone goes on at once.
    EXPECT_EQ(configure_update_framework({"--veltrani-update-restarted", "999999", "--x"}), Args{"--x"});
}

}  // namespace
}  // namespace veltrani::tray
