// The cause a status names is the one its own pass or stop found: a stopped
// agent's last statuses, the row of a pass that waits on the companion app,
// and the status of a phone that is away each drop what an earlier look
// named, so the front ends (which put a named cause first) give the advice
// that holds now.
#include <gtest/gtest.h>

#include <chrono>

#include "veltrani/agent/device_sets.hpp"
#include "veltrani/agent/run_loop.hpp"
#include "veltrani/agent/state_access.hpp"
#include "veltrani/state/remediation.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace {

using namespace veltrani;
using namespace veltrani::agent;
using state::SessionState;
using state::StatusCause;

state::StatusReport report_with(StatusCause cause, SessionState session, std::string remediation) {
    state::StatusReport r;
    r.version = 1;
    r.agent_version = "0.2.1";
    r.connected = true;
    r.session = session;
    r.cause = cause;
    r.remediation = std::move(remediation);
    r.error = "what the last pass met";
    r.transport = state::Transport::Usb;
    r.device = state::DeviceSummary{"Kept Phone", "iPhone15,2", "17.4"};
    return r;
}

const StatusCause kCauses[] = {StatusCause::WaitingForApp, StatusCause::AppMissing, StatusCause::Untrusted,
                               StatusCause::DeviceServiceMissing, StatusCause::ConnectionLost};

TEST(StoppedStatuses, TheStopsOwnWordReplacesTheLastPassesCause) {
    struct Case {
        bool cleared;
        SessionState session;
        std::string_view remediation;
        SessionState session_after;
        bool marked = false;  // the phone was still owed the clear of an earlier run
        bool marked_after = false;
    } cases[] = {
        {true, SessionState::Spoofing, state::kRemediationStoppedCleared, SessionState::Idle},
        {true, SessionState::Idle, state::kRemediationStopped, SessionState::Idle},
        {false, SessionState::Spoofing, state::kRemediationStoppedNotCleared, SessionState::Spoofing, false, true},
        {false, SessionState::Lost, state::kRemediationStoppedNotCleared, SessionState::Lost, false, true},
        {false, SessionState::Idle, state::kRemediationStoppedUnconfirmed, SessionState::Lost, false, true},
        // A phone owed that clear ("Tap Trust" beside its mark): the stop
        // says it may still show the location, and its session agrees.
        {false, SessionState::Idle, state::kRemediationStoppedNotCleared, SessionState::Lost, true, true},
        {true, SessionState::Idle, state::kRemediationStoppedCleared, SessionState::Idle, true, false},
    };
    for (const auto cause : kCauses) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(static_cast<int>(cause)) + (c.cleared ? " cleared " : " not cleared ") +
                         std::string(state::to_json_name(c.session)) + (c.marked ? " marked" : ""));
            veltrani::testing::TempDir dir;
            const std::string udid = "00008110-000A";
            auto before = report_with(cause, c.session, "the last pass's advice");
            before.may_still_show = c.marked;
            write_device_status(dir.path(), udid, before, std::nullopt);
            ShutdownClears clears;
            if (c.cleared) clears.cleared.push_back(udid);
            else clears.uncleared.push_back(UnclearedDevice{udid, "the device is no longer connected"});
            write_stopped_statuses(dir.path(), clears);
            const auto after = read_device_status(dir.path(), udid);
            ASSERT_TRUE(after);
            EXPECT_EQ(after->report.cause, std::nullopt);
            EXPECT_EQ(after->report.remediation, c.remediation);
            EXPECT_EQ(after->report.session, c.session_after);
            EXPECT_EQ(after->report.may_still_show, c.marked_after);
            EXPECT_FALSE(after->report.connected);
            EXPECT_EQ(after->report.transport, state::Transport::Unknown);
            EXPECT_EQ(after->report.error, c.cleared ? std::nullopt
                                                     : std::optional<std::string>("the device is no longer connected"));
            ASSERT_TRUE(after->report.device);
            EXPECT_EQ(after->report.device->name, "Kept Phone");
        }
    }
}

// The clear a run sent for what an earlier run left counts as a location
// cleared at the stop.
TEST(StoppedStatuses, AnEarlierRunsLocationClearedInThisRunIsSaidCleared) {
    veltrani::testing::TempDir dir;
    write_device_status(dir.path(), "a", report_with(StatusCause::Other, SessionState::Idle,
                                                     std::string(state::kRemediationLeftoverCleared)),
                        std::nullopt);
    write_stopped_statuses(dir.path(), ShutdownClears{{"a"}, {}});
    EXPECT_EQ(read_device_status(dir.path(), "a")->report.remediation, state::kRemediationStoppedCleared);
}

TEST(WaitingOnAppRow, SaysOnlyWhatThisPassFound) {
    const state::RailStatusInputs now{"0.2.1", state::Transport::Usb, SessionState::Idle};
    for (const auto cause : kCauses) {
        SCOPED_TRACE(static_cast<int>(cause));
        const auto last = report_with(cause, SessionState::Spoofing, "Tap Trust on your iPhone");
        const auto row = waiting_on_app_row(last, now, std::nullopt, 1234);
        EXPECT_EQ(row.cause, StatusCause::WaitingForApp);
        EXPECT_EQ(row.remediation, state::kRemediationWaitingForApp);
        EXPECT_EQ(row.error, std::nullopt);
        EXPECT_EQ(row.session, SessionState::Idle) << "the session is the rail's now";
        EXPECT_TRUE(row.connected);
        EXPECT_EQ(row.transport, state::Transport::Usb);
        EXPECT_EQ(row.updated_at, 1234u);
        ASSERT_TRUE(row.device);
        EXPECT_EQ(row.device->name, "Kept Phone");
    }
    // No pass has ended yet: the stored summary names the phone.
    const auto first = waiting_on_app_row(std::nullopt, now, state::DeviceSummary{"Stored", "iPhone15,2", "17.4"}, 5);
    EXPECT_EQ(first.cause, StatusCause::WaitingForApp);
    ASSERT_TRUE(first.device);
    EXPECT_EQ(first.device->name, "Stored");
}

// Whether a status left by an earlier agent says the phone may still show a
// simulated location: its mark, whatever advice stands beside it; a session
// held; or, in a status written before the mark, the texts that said so.
TEST(MayStillShowLocation, ItsMarkASessionHeldOrTheTextsThatSaySo) {
    state::StatusReport r;
    EXPECT_FALSE(state::may_still_show_location(r));
    r.remediation = std::string(state::kRemediationStoppedCleared);
    EXPECT_FALSE(state::may_still_show_location(r));
    for (const auto text : {state::kRemediationTapTrust, state::kRemediationWaitingForApp,
                            state::kRemediationReconnecting, std::string_view("Device limit reached (max 8)"),
                            std::string_view("any wording a later version may choose")}) {
        r.remediation = std::string(text);
        EXPECT_FALSE(state::may_still_show_location(r)) << text;
        r.may_still_show = true;
        EXPECT_TRUE(state::may_still_show_location(r)) << text;
        r.may_still_show = false;
    }
    for (const auto session : {SessionState::Spoofing, SessionState::Lost}) {
        r.session = session;
        EXPECT_TRUE(state::may_still_show_location(r));
    }
    r.session = SessionState::Idle;
    for (const auto text : {state::kRemediationStoppedNotCleared, state::kRemediationStoppedUnconfirmed,
                            state::kRemediationLeftNotCleared, state::kRemediationLeftoverNotCleared}) {
        r.remediation = std::string(text);
        EXPECT_TRUE(state::may_still_show_location(r)) << text;
    }
}

}  // namespace
