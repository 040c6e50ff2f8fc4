/*
 * Tests drive_device, which makes one pass over a device for a wanted state and returns the status
 * report. FakeDeviceOps supplies the failures and counts the calls, while a RailContext carries
 * the session and the phone's mark from pass to pass, so later passes depend on earlier ones. The
 * coroutines run on a local io_context through run_beside. The first tests cover targets,
 * failures, lost contact and motion. The later ones cover the clear owed to a phone that may still
 * show a location, its retries and the decide_mark rule.
 */
#include "veltrani/agent/rails/drive.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_device_ops.hpp"
#include "rail_test_support.hpp"
#include "veltrani/core/ddi_locator.hpp"
#include "veltrani/testing/log_capture.hpp"
#include "veltrani/testing/manual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using namespace veltrani;
using namespace veltrani::agent;
using agent_test::FakeDeviceOps;
using state::SessionState;

// Manual is set even when the target is disabled, so the table below can show that a disabled pass
// reports an unknown provenance instead of passing this one on.
state::DesiredState target(bool enabled, std::optional<double> lat, std::optional<double> lon) {
    state::DesiredState d;
    d.enabled = enabled;
    d.latitude = lat;
    d.longitude = lon;
    d.provenance = state::Provenance::Manual;
    return d;
}

// What the status says of a target it cannot show.
std::string unusable_hint(const std::string& where) {
    // where is the coordinate pair as the status prints it, such as 91, 20 or nan, 20.
    return "The requested location " + where +
           " can't be shown \u2014 choose a latitude from -90 to 90 and a longitude from -180 to 180.";
}
std::string unusable_error(const std::string& where) {
    // The technical error that goes with the advice above. A usable target gets neither of the
    // two.
    return "the requested location " + where +
           " is not usable: latitude must be within \u00b190 and longitude within \u00b1180";
}

// One rail on its own context, its calls logged.
struct DriveRig {
    // The hour-long re-apply interval keeps timed repeats of a held location out of the tests that
    // use this rig.
    explicit DriveRig(RailLink link)
        : ops(std::make_shared<FakeDeviceOps>()),
          rail(std::make_shared<RailContext>(ops, core::HoldSettings{1h, 1ms, 0}, link)) {}
    // Tests unpack the rig with structured bindings, which go by declaration order, so these four
    // members must stay in this order. The log capture is also built first and destroyed last, and
    // so covers the life of the others.
    veltrani::testing::LogCapture logs;
    asio::io_context ctx;
    // Has to come before rail, whose initializer uses this pointer.
    std::shared_ptr<FakeDeviceOps> ops;
    std::shared_ptr<RailContext> rail;
};

// Whether the session already holds a location when the pass under test begins.
enum class Start { Idle, Spoofing };

// One row: the state of the rail and the phone before the pass, then the device calls and the
// status expected from it.
struct Case {
    const char* name;
    RailLink link;
    Start start;
    state::DesiredState effective;
    // Handed on to drive_device. On a wireless tunnel, true is enough for the phone to count as
    // connected, even if device_info fails.
    bool app_answered;
    // Run after the starting location has been applied, so the failures it sets meet only the pass
    // under test.
    std::function<void(FakeDeviceOps&)> setup;
    // Expected:
    int sets;  // 0: the location is not sent; 1: sent (the hold task may send it again)
    // An exact number of clears added by the pass, where sets is judged only as some or none.
    int clears;
    // Whether the pass calls device_info, even if that call then fails.
    bool facts_asked;
    bool connected;
    SessionState session;
    std::string remediation;
    std::optional<std::string> error;
    // Unknown in the rows where the phone isn't connected. Wi-Fi sync counts as wireless although
    // it shares the Developer Mode query with the cable.
    state::Transport transport;
    state::Provenance provenance;
};

TEST(DriveDevice, EachPathBuildsItsStatus) {
    const auto none = [](FakeDeviceOps&) {};
    // NaN compares false with both bounds, so a range check that only looks for values below -90
    // or above 90 would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // On the cable and on Wi-Fi sync the trust and Developer Mode query decides: if it fails, the
    // phone isn't connected. A tunnel skips it and counts as connected through the app's answer or
    // a device_info that succeeds. An unusable target works like a request to stop: nothing is
    // set, a held location is cleared, and the message about the target goes ahead of the trust
    // advice, as with latitude 95 on an untrusting phone.
    const std::vector<Case> cases = {
        {"usb, disabled, idle: nothing to stop", RailLink::UsbCable, Start::Idle, target(false, 1, 2), true, none, 0, 0,
         true, true, SessionState::Idle, "", std::nullopt, state::Transport::Usb, state::Provenance::Unknown},
        {"usb, disabled while spoofing: stop and clear", RailLink::UsbCable, Start::Spoofing, target(false, 1, 2), true,
         none, 0, 1, true, true, SessionState::Idle, "", std::nullopt, state::Transport::Usb,
         state::Provenance::Unknown},
        {"usb, enabled: applied", RailLink::UsbCable, Start::Idle, target(true, 10, 20), true, none, 1, 0, true, true,
         SessionState::Spoofing, "", std::nullopt, state::Transport::Usb, state::Provenance::Manual},
        {"usb, untrusted: no apply", RailLink::UsbCable, Start::Idle, target(true, 10, 20), true,
         [](FakeDeviceOps& o) { o.developer_mode = {false, false}; }, 0, 0, true, true, SessionState::Idle,
         std::string(state::kRemediationTapTrust), std::nullopt, state::Transport::Usb, state::Provenance::Manual},
        {"usb, Developer Mode off: no apply", RailLink::WifiSyncUsbmux, Start::Idle, target(true, 10, 20), true,
         [](FakeDeviceOps& o) { o.developer_mode = {true, false}; }, 0, 0, true, true, SessionState::Idle,
         std::string(state::kRemediationEnableDeveloperMode), std::nullopt, state::Transport::Wireless,
         state::Provenance::Manual},
        {"usb, Developer Mode query fails", RailLink::UsbCable, Start::Idle, target(true, 10, 20), true,
         [](FakeDeviceOps& o) { o.fail_developer_mode = state::ControllerError::no_device(); }, 0, 0, false, false,
         SessionState::Idle, std::string(state::kRemediationConnectIphone), "no device connected",
         state::Transport::Unknown, state::Provenance::Manual},
        {"usb, held location, the phone unplugged: connect it, not the developer setup", RailLink::UsbCable,
         Start::Spoofing, target(true, 10, 20), true,
         [](FakeDeviceOps& o) { o.fail_developer_mode = state::ControllerError::no_device(); }, 0, 0, false, false,
         SessionState::Spoofing, std::string(state::kRemediationConnectIphone), "no device connected",
         state::Transport::Unknown, state::Provenance::Manual},
        {"usb, set fails", RailLink::UsbCable, Start::Idle, target(true, 10, 20), true,
         [](FakeDeviceOps& o) { o.fail_set = state::ControllerError::io("broken pipe"); }, 1, 0, true, true,
         SessionState::Idle, state::remediation_for_error(state::ControllerError::io("broken pipe")),
         "device I/O error: broken pipe", state::Transport::Usb, state::Provenance::Manual},
        {"usb, NaN coordinate never reaches the device, and the status says so", RailLink::UsbCable, Start::Idle,
         target(true, nan, 20), true, none, 0, 0, true, true, SessionState::Idle, unusable_hint("nan, 20"),
         unusable_error("nan, 20"), state::Transport::Usb, state::Provenance::Manual},
        {"usb, out-of-range target lets go of the held location", RailLink::UsbCable, Start::Spoofing,
         target(true, 10, 181), true, none, 0, 1, true, true, SessionState::Idle,
         "The requested location 10, 181 can't be shown \u2014 choose a latitude from -90 to 90 and a longitude "
         "from -180 to 180.",
         "the requested location 10, 181 is not usable: latitude must be within \u00b190 and longitude within "
         "\u00b1180",
         state::Transport::Usb, state::Provenance::Manual},
        {"usb, out-of-range target on an untrusting device: the target is named first", RailLink::UsbCable,
         Start::Spoofing, target(true, 95, 20), true, [](FakeDeviceOps& o) { o.developer_mode = {false, false}; }, 0,
         1, true, true, SessionState::Idle, unusable_hint("95, 20"), unusable_error("95, 20"), state::Transport::Usb,
         state::Provenance::Manual},
        {"wifi, latitude 91: no apply, the device answers", RailLink::WirelessTunnel, Start::Idle,
         target(true, 91, 20), false, none, 0, 0, true, true, SessionState::Idle, unusable_hint("91, 20"),
         unusable_error("91, 20"), state::Transport::Wireless, state::Provenance::Manual},
        {"wifi, latitude 91 while spoofing: stop and clear", RailLink::WirelessTunnel, Start::Spoofing,
         target(true, 91, 20), true, none, 0, 1, true, true, SessionState::Idle, unusable_hint("91, 20"),
         unusable_error("91, 20"), state::Transport::Wireless, state::Provenance::Manual},
        {"wifi, latitude 91, device silent: not connected", RailLink::WirelessTunnel, Start::Idle,
         target(true, 91, 20), false,
         [](FakeDeviceOps& o) { o.fail_device_info = state::ControllerError::timeout(); }, 0, 0, true, false,
         SessionState::Idle, unusable_hint("91, 20"), unusable_error("91, 20"), state::Transport::Unknown,
         state::Provenance::Manual},
        {"wifi, disabled, no app answer, device silent", RailLink::WirelessTunnel, Start::Idle, target(false, 1, 2),
         false, [](FakeDeviceOps& o) { o.fail_device_info = state::ControllerError::timeout(); }, 0, 0, true, false,
         SessionState::Idle, "", std::nullopt, state::Transport::Unknown, state::Provenance::Unknown},
        {"wifi, the app answered: connected even if facts fail", RailLink::WirelessTunnel, Start::Idle,
         target(false, 1, 2), true,
         [](FakeDeviceOps& o) { o.fail_device_info = state::ControllerError::timeout(); }, 0, 0, true, true,
         SessionState::Idle, "", std::nullopt, state::Transport::Wireless, state::Provenance::Unknown},
        {"wifi, set fails while the app answers", RailLink::WirelessTunnel, Start::Idle, target(true, 10, 20), true,
         [](FakeDeviceOps& o) { o.fail_set = state::ControllerError::timeout(); }, 1, 0, true, true,
         SessionState::Idle, state::remediation_for_error(state::ControllerError::timeout()),
         "the operation timed out", state::Transport::Wireless, state::Provenance::Manual},
        {"wifi, enabled: applied without a Developer Mode query", RailLink::WirelessTunnel, Start::Idle,
         target(true, 10, 20), false, [](FakeDeviceOps& o) { o.fail_developer_mode = state::ControllerError::timeout(); },
         1, 0, true, true, SessionState::Spoofing, "", std::nullopt, state::Transport::Wireless,
         state::Provenance::Manual},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriveRig rig(c.link);
        auto& [logs, ctx, ops, rail] = rig;
        if (c.start == Start::Spoofing) {
            // Puts a held location at 5, 6 into the session directly, without a drive pass, so
            // that the pass has something to keep or to stop.
            auto r = rail_test::run_beside(ctx, core::apply_desired_location(rail->session, *ops, {5, 6}));
            ASSERT_TRUE(r);
        }
        // The starting location has already logged set calls, so counts are taken before the pass
        // and only the difference is judged.
        const int calls_before = ops->count_calls("set ");
        c.setup(*ops);
        const int clears_before = ops->clears;
        const int facts_before = ops->count_calls("device_info");
        // The last three arguments are the route, the steering and whether steering is active.
        // None is in play here.
        auto status = rail_test::run_beside(
            ctx, drive_device(c.effective, c.app_answered, rail, std::nullopt, std::nullopt, false));
        EXPECT_EQ(ops->count_calls("set ") - calls_before > 0, c.sets > 0);
        EXPECT_EQ(ops->clears - clears_before, c.clears);
        EXPECT_EQ(ops->count_calls("device_info") > facts_before, c.facts_asked);
        // The tunnel never asks this question, while the other two links do, even for a disabled
        // target.
        EXPECT_EQ(ops->count_calls("developer_mode_status") > 0, c.link != RailLink::WirelessTunnel);
        EXPECT_EQ(status.connected, c.connected);
        EXPECT_EQ(status.session, c.session);
        EXPECT_EQ(status.remediation, c.remediation);
        EXPECT_EQ(status.error, c.error);
        EXPECT_EQ(status.transport, c.transport);
        EXPECT_EQ(status.provenance, c.provenance);
        // Facts are in the status only if they were asked for, came back and belong to a connected
        // phone. A phone that counts as connected through the app's answer alone therefore has
        // none.
        EXPECT_EQ(status.device.has_value(), c.facts_asked && !ops->fail_device_info && c.connected);
        // Each of the two log lines needs a clear to have been sent. Which one appears depends on
        // the reason: the location was turned off, or the enabled target can't be shown.
        EXPECT_EQ(logs.sink().contains("GPS sync disabled"), c.clears > 0 && !c.effective.enabled);
        EXPECT_EQ(logs.sink().contains("requested location is not usable"), c.clears > 0 && c.effective.enabled);
    }
}

// Every failure the controller can give, met where a pass meets it: the
// location that would not set (over USB and over Wi-Fi), and the trust and
// Developer Mode question that could not be asked. Each gets the advice that
// fits it and carries its own text.
TEST(DriveDevice, EachFailureKindGetsTheRemediationThatFitsIt) {
    using state::ControllerError;
    // Shared by the kinds that have no more specific advice.
    const std::string set_failed(state::kRemediationSetFailed);
    struct Kind {
        ControllerError error;
        std::string remediation;
        std::optional<ControllerError> mount_error;  // the mount that a set failure may lead to
    };
    // A mount failure is sorted by its text: one that mentions Locked asks the user to unlock the
    // phone, another gets the general advice on preparing the image. The other kind carries its
    // own sentence, which is passed on unchanged as the advice.
    const std::vector<Kind> kinds = {
        {ControllerError::no_device(), std::string(state::kRemediationConnectIphone), {}},
        {ControllerError::not_trusted(), std::string(state::kRemediationTapTrust), {}},
        {ControllerError::developer_mode_disabled(), std::string(state::kRemediationEnableDeveloperMode), {}},
        {ControllerError::developer_image_not_mounted(), set_failed, {}},
        {ControllerError::other("Pair again from the set-up wizard"), "Pair again from the set-up wizard", {}},
        {ControllerError::mount_failed("device is Locked"), std::string(state::kRemediationUnlockForImage), {}},
        {ControllerError::mount_failed("no space left"), std::string(state::kRemediationImagePrepareFailed), {}},
        {ControllerError::tunnel_failed("connection refused"), set_failed, {}},
        {ControllerError::location_service_unavailable("connection closed"), set_failed, {}},
        // A service that went away is not a missing image, even when no image
        // could be found to mount.
        {ControllerError::location_service_unavailable("connection closed"), set_failed,
         ControllerError::other(std::string(core::kDdiNotFoundText))},
        {ControllerError::unsupported_version("26.0"), set_failed, {}},
        {ControllerError::io("broken pipe"), set_failed, {}},
        {ControllerError::timeout(), std::string(state::kRemediationTakingLonger), {}},
    };
    enum class Where { UsbSet, WifiSet, UsbQuery };
    for (const auto& k : kinds) {
        for (Where where : {Where::UsbSet, Where::WifiSet, Where::UsbQuery}) {
            SCOPED_TRACE(k.error.to_string() + (k.mount_error ? " (mount fails)" : "") + " at " +
                         std::to_string(int(where)));
            // A new context, fake and rail for each pair of failure and place, so that no session
            // or retry time carries over from the last.
            asio::io_context ctx;
            auto ops = std::make_shared<FakeDeviceOps>();
            if (where == Where::UsbQuery)
                ops->fail_developer_mode = k.error;
            else
                ops->fail_set = k.error;
            // Set in one row only. There the mount fails too, and the status must still report the
            // set's own error and not the mount's.
            ops->fail_mount = k.mount_error;
            auto rail = std::make_shared<RailContext>(ops, core::HoldSettings{1h, 1ms, 0},
                                                      where == Where::WifiSet ? RailLink::WirelessTunnel
                                                                              : RailLink::UsbCable);
            auto status = rail_test::run_beside(
                ctx, drive_device(target(true, 10, 20), false, rail, std::nullopt, std::nullopt, false));
            EXPECT_EQ(status.remediation, k.remediation);
            // The text of the original failure is kept whatever advice goes with it.
            EXPECT_EQ(status.error, k.error.to_string());
            EXPECT_EQ(status.session, SessionState::Idle);
            // The device answered unless its one question failed.
            EXPECT_EQ(status.connected, where != Where::UsbQuery);
        }
    }
}

// Suspends without blocking the context, so a hold task on it goes on running in the meantime.
// Real time passes here, not that of a manual clock.
asio::awaitable<int> pause(std::chrono::milliseconds d) {
    co_await async::sleep_for(d);
    co_return 0;
}

// A held location is evidence only while the phone keeps accepting it: once
// the phone has gone quiet (its re-apply hangs), the rail reads disconnected
// within two re-apply intervals, though the hold has not given up yet. The
// phone is not showing our location then, so the session is not "spoofing",
// and its facts are not asked for: that would wait behind the hung re-apply.
TEST(DriveDevice, AWifiPhoneThatWentQuietReadsDisconnectedWithinTwoReapplyIntervals) {
    asio::io_context ctx;
    auto ops = std::make_shared<FakeDeviceOps>();
    // Re-applied every 100 ms, so the pause of 200 ms further down is the two intervals that the
    // test allows.
    auto rail = std::make_shared<RailContext>(ops, core::HoldSettings{100ms, 1ms, 3}, RailLink::WirelessTunnel);
    ASSERT_TRUE(rail_test::run_beside(ctx, core::apply_desired_location(rail->session, *ops, {5, 6})));
    rail_test::run_beside(ctx, pause(20ms));  // the hold's own first application
    auto status = rail_test::run_beside(ctx, drive_device(target(true, 5, 6), false, rail, std::nullopt, std::nullopt, false));
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(ops->count_calls("device_info"), 1);  // for the summary only

    // From here a set hangs for an hour instead of failing. The hold gets no error to act on, so
    // only the time since the last accepted set can give the silence away.
    ops->set_delay = 1h;
    // Would fail if it were asked, but the unchanged count at the end shows that it isn't.
    ops->fail_device_info = state::ControllerError::timeout();
    rail_test::run_beside(ctx, pause(200ms));
    status = rail_test::run_beside(ctx, drive_device(target(true, 5, 6), false, rail, std::nullopt, std::nullopt, false));
    EXPECT_EQ(status.session, SessionState::Lost);
    EXPECT_FALSE(status.connected);
    EXPECT_FALSE(status.device.has_value());
    EXPECT_EQ(status.remediation, state::kRemediationReconnecting);
    // Motion belongs to a spoofing session, and a lost one reports none even though the target is
    // still enabled.
    EXPECT_EQ(status.motion, std::nullopt);
    EXPECT_EQ(ops->count_calls("device_info"), 1);
}

TEST(DriveDevice, MotionFollowsWhatMovesASpoofingSession) {
    state::RouteStatus route;
    route.id = "r1-abc";
    state::SteeringStatus steering;
    steering.seq = 7;
    struct Case {
        bool enabled;
        bool with_route;
        bool steering_active;
        std::optional<state::Motion> motion;
    };
    // A route goes before steering when both are there, steering counts only while it is active,
    // and a spoofing session with neither is still.
    const std::vector<Case> cases = {
        {true, true, true, state::Motion::Route},
        {true, false, true, state::Motion::Steering},
        {true, false, false, state::Motion::Still},
        {false, true, true, std::nullopt},  // idle: no motion, but route and steering still shown
    };
    for (const auto& c : cases) {
        asio::io_context ctx;
        auto ops = std::make_shared<FakeDeviceOps>();
        auto rail = std::make_shared<RailContext>(ops, core::HoldSettings{1h, 1ms, 0}, RailLink::UsbCable);
        std::optional<state::RouteStatus> r;
        if (c.with_route) r = route;
        auto status = rail_test::run_beside(
            ctx, drive_device(target(c.enabled, 1, 2), true, rail, r, steering, c.steering_active));
        EXPECT_EQ(status.motion, c.motion);
        EXPECT_EQ(status.route.has_value(), c.with_route);
        // Reported as given, even in the row where steering isn't active: that flag affects the
        // motion and nothing else.
        EXPECT_EQ(status.steering, steering);
    }
}

}  // namespace

namespace {

// A phone an earlier run may have left showing a location: reached with
// nothing to show, it is sent one clear, and the status says what that clear
// did; shown a location of ours instead, nothing more is owed it; one that
// cannot be driven (untrusted) is sent nothing yet.
TEST(DriveDevice, APhoneAnEarlierRunLeftShowingALocationIsSentOneClear) {
    using state::ControllerError;
    // One row for a phone that is marked before the first of two passes over the same rail. The
    // expectations describe the state after the second.
    struct LeftoverCase {
        const char* name;
        RailLink link;
        state::DesiredState effective;
        std::function<void(FakeDeviceOps&)> setup;
        int clears;       // over both passes
        bool still_due;   // after both passes
        std::string remediation;
        std::optional<std::string> error;
        // Most rows leave out the last two fields and so get a known wish and a phone that has its
        // image.
        bool wanted_known = true;  // the pass read what is wanted
        bool no_image = false;     // settled by the device's lack of an image
    };
    const auto none = [](FakeDeviceOps&) {};
    const std::string failed = ControllerError::no_device().to_string();
    // A clear refused for want of the image settles the matter, whereas one refused with no_device
    // leaves it open.
    const auto without_image = [](FakeDeviceOps& o) {
        o.fail_clear = ControllerError(state::ControllerErrorKind::DeveloperImageNotMounted);
    };
    // Each row gets two passes, so a single clear also proves that the second pass sent none:
    // either the matter was settled, or the failed clear was too recent to repeat.
    const std::vector<LeftoverCase> cases = {
        {"usb, nothing to show", RailLink::UsbCable, target(false, 1, 2), none, 1, false,
         std::string(state::kRemediationLeftoverCleared), std::nullopt},
        {"wifi, nothing to show", RailLink::WirelessTunnel, target(false, 1, 2), none, 1, false,
         std::string(state::kRemediationLeftoverCleared), std::nullopt},
        {"usb, an unusable target", RailLink::UsbCable, target(true, 95, 2), none, 1, false,
         unusable_hint("95, 2"), unusable_error("95, 2")},
        {"usb, the clear fails: said, and not sent again", RailLink::UsbCable, target(false, 1, 2),
         [](FakeDeviceOps& o) { o.fail_clear = ControllerError::no_device(); }, 1, true,
         std::string(state::kRemediationLeftoverNotCleared), failed},
        {"usb, untrusted: nothing sent", RailLink::UsbCable, target(false, 1, 2),
         [](FakeDeviceOps& o) { o.developer_mode = {false, false}; }, 0, true,
         std::string(state::kRemediationTapTrust), std::nullopt},
        {"usb, a location to show: shown, no clear", RailLink::UsbCable, target(true, 10, 20), none, 0, false, "",
         std::nullopt},
        // The rail's cached target, not a read of what is wanted: it may
        // hide a location someone still wants shown.
        {"usb, what is wanted is unknown: nothing sent", RailLink::UsbCable, target(false, 1, 2), none, 0, true, "",
         std::nullopt, false},
        {"wifi, what is wanted is unknown: nothing sent", RailLink::WirelessTunnel, target(false, 1, 2), none, 0, true,
         "", std::nullopt, false},
        // A phone without its developer image shows no simulated location.
        {"usb, no image: settled by the clear's answer", RailLink::UsbCable, target(false, 1, 2), without_image, 1,
         false, std::string(state::kRemediationLeftoverNoImage), std::nullopt, true, true},
        {"wifi, no image: settled by the clear's answer", RailLink::WirelessTunnel, target(false, 1, 2), without_image,
         1, false, std::string(state::kRemediationLeftoverNoImage), std::nullopt, true, true},
        {"usb, a location to show on a phone without an image that cannot be mounted: settled, no clear",
         RailLink::UsbCable, target(true, 10, 20),
         [](FakeDeviceOps& o) {
             // The set fails for want of an image and so does the mount that could supply one. The
             // mark is then settled without a clear, while the status still reports the failed
             // set.
             o.fail_set = ControllerError(state::ControllerErrorKind::DeveloperImageNotMounted);
             o.fail_mount = ControllerError(state::ControllerErrorKind::DeveloperImageNotMounted);
         },
         0, false, std::string(state::kRemediationSetFailed),
         ControllerError(state::ControllerErrorKind::DeveloperImageNotMounted).to_string(), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriveRig rig(c.link);
        auto& [logs, ctx, ops, rail] = rig;
        // The mark is what makes a pass owe the phone a clear. The next line tells the
        // controller's side of the same debt, and both are checked after the passes.
        rail->phone->mark("an earlier run left one", true);
        ops->expect_earlier_location();
        c.setup(*ops);
        state::StatusReport status;
        // Only the second status is kept, so advice about a clear sent in the first pass has to
        // last into the next one.
        for (int pass = 0; pass < 2; ++pass)
            status = rail_test::run_beside(
                ctx, drive_device(c.effective, false, rail, std::nullopt, std::nullopt, false,
                                  c.wanted_known ? MarkKnown{} : MarkKnown{Wanted::Unknown, {}}));
        EXPECT_EQ(ops->clears, c.clears);
        // The mark stays as long as the outcome is open, which is after a clear that failed, on an
        // untrusted phone, or while it isn't known what is wanted.
        EXPECT_EQ(rail->phone->marked(), c.still_due);
        EXPECT_EQ(status.remediation, c.remediation);
        EXPECT_EQ(status.error, c.error);
        // The enabled row without an image tries one mount in each pass, which makes 2.
        EXPECT_EQ(ops->mounts, c.effective.enabled && c.no_image ? 2 : 0) << "a clear never mounts an image";
        // Settled, by a clear that landed or without one: the controller no
        // longer owes one.
        EXPECT_EQ(ops->expects_earlier, c.no_image ? false : c.clears == 0 || c.still_due);
        // At most one of these three messages appears: the clear landed, it didn't reach the
        // phone, or the phone has no image. A row with an image and no clear logs none of them.
        EXPECT_EQ(logs.sink().contains("cleared the simulated location an earlier run left on the device"),
                  c.clears > 0 && !c.still_due && !c.no_image);
        EXPECT_EQ(logs.sink().contains("the clear of a simulated location an earlier run left did not reach"),
                  c.clears > 0 && c.still_due);
        EXPECT_EQ(logs.sink().contains("the simulated location an earlier run left is gone"), c.no_image);
    }
}

// A failed clear is sent again once 30 s have passed on the rail's clock,
// not before.
TEST(DriveDevice, TheClearOfAnEarlierRunsLocationIsRetriedOnTheRailsClock) {
    for (const RailLink link : {RailLink::UsbCable, RailLink::WirelessTunnel}) {
        SCOPED_TRACE(rail_link_name(link));
        // Given to the rail, so the retry wait can be stepped through without real waiting.
        auto clock = std::make_shared<veltrani::testing::ManualClock>();
        veltrani::testing::LogCapture logs;
        asio::io_context ctx;
        auto ops = std::make_shared<FakeDeviceOps>();
        auto rail = std::make_shared<RailContext>(ops, core::HoldSettings{1h, 1ms, 0}, link, clock);
        rail->phone->mark("an earlier run left one", true);
        ops->fail_clear = state::ControllerError::no_device();
        // Uses the same rail each time, which is what lets the second and third pass know of the
        // earlier failure.
        const auto pass = [&] {
            return rail_test::run_beside(ctx, drive_device(target(false, 1, 2), false, rail, std::nullopt,
                                                           std::nullopt, false));
        };
        (void)pass();
        // The first attempt goes out at once and fails, and the wait counts from it.
        EXPECT_EQ(ops->clears, 1);
        clock->advance(29s);
        // At 29 s no clear is sent, but the status goes on reporting the one that failed.
        EXPECT_EQ(pass().remediation, state::kRemediationLeftoverNotCleared);
        EXPECT_EQ(ops->clears, 1);
        // 29 + 1 = 30 s since the failed attempt, so the next pass may send again. The failure is
        // lifted first to let that clear land.
        clock->advance(1s);
        ops->fail_clear.reset();
        EXPECT_EQ(pass().remediation, state::kRemediationLeftoverCleared);
        EXPECT_EQ(ops->clears, 2);
        EXPECT_FALSE(rail->phone->marked());
    }
}

// Without such a record a phone with nothing to show is sent nothing.
TEST(DriveDevice, APhoneWithNoEarlierLocationIsSentNoClear) {
    // A new rail whose phone was never marked, unlike in the tests above.
    DriveRig rig(RailLink::UsbCable);
    auto& [logs, ctx, ops, rail] = rig;
    const auto status = rail_test::run_beside(ctx, drive_device(target(false, 1, 2), false, rail, std::nullopt,
                                                                std::nullopt, false));
    EXPECT_EQ(ops->clears, 0);
    // Empty because the status may speak of an earlier location only if a mark was there.
    EXPECT_EQ(status.remediation, "");
}

}  // namespace

namespace {

// The one rule for a phone's mark, case by case.
TEST(PhoneMark, OneRuleDecidesIt) {
    struct Case {
        const char* name;
        // The values are, in order: what is wanted, what was seen of the others, whether this side
        // is driving, whether a location of ours is shown, and whether the phone can be reached.
        MarkFacts facts;
        MarkStep step;
    };
    // The first flag says whether the others were read and the second whether one of them shows a
    // location. Unread must stay distinct from read and idle, since only the latter allows a clear
    // while yielding.
    const OthersSeen unread{};
    const OthersSeen idle_others{true, false};
    const OthersSeen showing{true, true};
    // In these rows a clear needs a known wish for nothing, a phone in reach and, while yielding,
    // others that were read and show nothing. A location shown by either side settles the mark,
    // even if the wish is unknown. The rest keeps it, as a clear sent in doubt could remove a
    // location that somebody still wants.
    const std::vector<Case> cases = {
        {"driving, nothing wanted, reachable", {Wanted::Nothing, unread, true, false, true}, MarkStep::SendClear},
        {"driving, a location of ours shown", {Wanted::Something, unread, true, true, true}, MarkStep::Settle},
        {"driving, something still wanted", {Wanted::Something, unread, true, false, true}, MarkStep::Keep},
        {"driving, what is wanted unknown", {Wanted::Unknown, unread, true, false, true}, MarkStep::Keep},
        {"driving, nothing wanted, unreachable", {Wanted::Nothing, unread, true, false, false}, MarkStep::Keep},
        {"yielding, the other shows a location", {Wanted::Unknown, showing, false, false, true}, MarkStep::Settle},
        {"yielding, nothing wanted, the other shows nothing", {Wanted::Nothing, idle_others, false, false, true},
         MarkStep::SendClear},
        {"yielding, nothing wanted, the others not read", {Wanted::Nothing, unread, false, false, true},
         MarkStep::Keep},
        {"yielding, something wanted, the other shows nothing yet", {Wanted::Something, idle_others, false, false, true},
         MarkStep::Keep},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_mark(c.facts), c.step) << c.name;
}

// A clear of this run that does not land (the location turned off, or one
// that cannot be shown) is not called done: the phone keeps the mark, its
// session reads lost, and the clear is sent again until one lands.
TEST(DriveDevice, AnOrdinaryClearThatDoesNotLandKeepsTheMarkUntilOneDoes) {
    // Both ways of stopping run through the same steps, since each sends an ordinary clear that
    // may fail.
    for (const bool unusable : {false, true}) {
        SCOPED_TRACE(unusable ? "a target that cannot be shown" : "the location turned off");
        auto clock = std::make_shared<veltrani::testing::ManualClock>();
        veltrani::testing::LogCapture logs;
        asio::io_context ctx;
        auto ops = std::make_shared<FakeDeviceOps>();
        // The last hold setting is 1 here, where the rig above has 0, and the failing stop below
        // sends two clears within one pass.
        auto rail = std::make_shared<RailContext>(ops, core::HoldSettings{1h, 1ms, 1}, RailLink::UsbCable, clock);
        const auto pass = [&](state::DesiredState t) {
            return rail_test::run_beside(ctx, drive_device(t, false, rail, std::nullopt, std::nullopt, false));
        };
        // A location has to be held first, or there would be nothing to stop. The ASSERT ends the
        // test if that fails, because the clear counts below would then mean nothing.
        ASSERT_EQ(pass(target(true, 10, 20)).session, SessionState::Spoofing);
        // Set after the location was applied, so it is the stop that meets the failure.
        ops->fail_clear = state::ControllerError::no_device();
        const auto stopped = unusable ? target(true, 95, 20) : target(false, 1, 2);
        auto status = pass(stopped);
        EXPECT_EQ(ops->clears, 2) << "sent again once";
        // Marked by the failed stop itself: this test never calls mark, so a clear of this run
        // ends up in the same retry path as one left by an earlier run.
        EXPECT_TRUE(rail->phone->marked());
        EXPECT_TRUE(ops->expects_earlier) << "the stop's clear is owed as well";
        // Idle would claim that the phone shows nothing of ours, which a clear that didn't land
        // can't prove.
        EXPECT_EQ(status.session, SessionState::Lost);
        // An unusable target has advice of its own, so the wording about the clear is expected
        // only when the location was turned off.
        if (!unusable) {
            EXPECT_EQ(status.remediation, state::kRemediationClearNotLanded);
            EXPECT_EQ(status.error, state::ControllerError::no_device().to_string());
        }
        EXPECT_TRUE(logs.sink().contains("the clear did not reach the device"));

        // One second short of the retry: the session stays lost and the count stays at 2.
        clock->advance(29s);
        EXPECT_EQ(pass(stopped).session, SessionState::Lost);
        EXPECT_EQ(ops->clears, 2);
        // With 30 s gone the third clear is due, and it lands because the failure is lifted first.
        // Only then does the mark go and the session turn idle.
        clock->advance(1s);
        ops->fail_clear.reset();
        status = pass(stopped);
        EXPECT_EQ(ops->clears, 3);
        EXPECT_FALSE(rail->phone->marked());
        EXPECT_EQ(status.session, SessionState::Idle);
        if (!unusable) {
            EXPECT_EQ(status.remediation, "") << "nothing an earlier run left";
        }
    }
}

}  // namespace
