#include "veltrani/agent/rails/reconcile.hpp"

#include <gtest/gtest.h>

#include "fake_device_ops.hpp"
#include "rail_test_support.hpp"
#include "veltrani/state/control.hpp"
#include "veltrani/testing/fake_phone.hpp"
#include "veltrani/testing/log_capture.hpp"
#include "veltrani/testing/manual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using namespace veltrani;
using namespace veltrani::agent;
using agent_test::FakeDeviceOps;
namespace vt = veltrani::testing;

const std::string kReconcileUdid = "00008110-000A1B2C3D4E5F60AABBCCDDEEFF0011";  // 40 characters

// A device that takes `delay` of the manual clock to answer its Developer
// Mode query.
class SlowOps : public FakeDeviceOps {
public:
    vt::ManualClock* clock = nullptr;
    std::chrono::milliseconds delay{0};
    asio::awaitable<core::CtlResult<core::DeveloperModeStatus>> developer_mode_status() override {
        clock->advance(delay);
        co_return co_await FakeDeviceOps::developer_mode_status();
    }
};

state::DesiredState desired_at(double lat, double lon) {
    state::DesiredState d;
    d.enabled = true;
    d.latitude = lat;
    d.longitude = lon;
    d.provenance = state::Provenance::Manual;
    return d;
}

struct PassHarness {
    vt::TempDir dir;
    asio::io_context ctx;
    vt::ManualClock clock;
    std::shared_ptr<SlowOps> ops = std::make_shared<SlowOps>();
    std::shared_ptr<RailContext> rail;
    std::optional<std::string> bundle;

    explicit PassHarness(RailLink link = RailLink::UsbCable) {
        ops->clock = &clock;
        rail = std::make_shared<RailContext>(ops, core::HoldSettings{1h, 1ms, 0}, link);
    }
    void write_device_file(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(dir.path() / "devices" / kReconcileUdid);
        vt::write_file(dir.path() / "devices" / kReconcileUdid / name, text);
    }
    RailPassResult pass(state::DesiredState cached = {}) {
        RailPassInput in;
        in.cached_desired = std::move(cached);
        in.data_dir = dir.path();
        in.udid = kReconcileUdid;
        in.controller_id = "me";
        in.controller_name = "This PC";
        in.app_bundle_id = bundle;
        in.ops = ops;
        in.rail_context = rail;
        in.clock = std::shared_ptr<const platform::Clock>(std::shared_ptr<void>{}, &clock);
        return rail_test::run_beside(ctx, rail_reconcile_pass(std::move(in)));
    }
};

TEST(ReconcilePass, WithoutTheAppTheLocalFileDrivesAndNothingIsPublished) {
    PassHarness h;
    h.write_device_file("desired.json", state::write_desired_state_json(desired_at(10, 20)));
    auto result = h.pass();
    EXPECT_EQ(result.desired, desired_at(10, 20));
    EXPECT_EQ(result.status.session, state::SessionState::Spoofing);
    EXPECT_EQ(result.status.provenance, state::Provenance::Manual);
    EXPECT_TRUE(result.publish);
    EXPECT_EQ(result.ownership_to_cache, (OwnershipDecision{std::nullopt, true}));
    EXPECT_EQ(result.udid, kReconcileUdid);
    EXPECT_EQ(h.ops->count_calls("read_app"), 0);
    EXPECT_EQ(h.ops->count_calls("write_app_file"), 0);
    ASSERT_FALSE(h.ops->set_locations.empty());
    EXPECT_EQ(h.ops->set_locations[0], std::make_pair(10.0, 20.0));
}

TEST(ReconcilePass, WithTheAppOnlyItsCopyCountsAndTheCacheStandsIn) {
    struct Case {
        const char* name;
        std::optional<std::string> app_desired;  // none: the read fails
        state::DesiredState expected;
    };
    const state::DesiredState cached = desired_at(30, 40);
    const std::vector<Case> cases = {
        {"the app's copy", state::write_desired_state_json(desired_at(3, 4)), desired_at(3, 4)},
        {"invalid JSON: the cached copy", std::string("{not json"), cached},
        {"failed read: the cached copy", std::nullopt, cached},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PassHarness h(RailLink::WirelessTunnel);
        h.bundle = h.ops->bundle_id;
        h.write_device_file("desired.json", state::write_desired_state_json(desired_at(1, 2)));
        if (c.app_desired) h.ops->put_file("desired.json", *c.app_desired);
        auto result = h.pass(cached);
        EXPECT_EQ(result.desired, c.expected);
        ASSERT_FALSE(h.ops->set_locations.empty());
        EXPECT_EQ(h.ops->set_locations[0], std::make_pair(*c.expected.latitude, *c.expected.longitude));
        EXPECT_TRUE(h.ops->file_text("controllers/me.json"));
        EXPECT_TRUE(result.publish);
    }
}

TEST(ReconcilePass, APausedDeviceLetsGoOfItsLocation) {
    vt::LogCapture logs;
    PassHarness h;
    h.write_device_file("desired.json", state::write_desired_state_json(desired_at(10, 20)));
    auto first = h.pass();
    ASSERT_EQ(first.status.session, state::SessionState::Spoofing);
    state::DeviceControl control;
    control.paused = true;
    h.write_device_file("control.json", state::write_device_control_json(control));
    auto second = h.pass(first.desired);
    EXPECT_EQ(second.status.session, state::SessionState::Idle);
    EXPECT_EQ(second.status.provenance, state::Provenance::Unknown);
    EXPECT_EQ(h.ops->clears, 1);
    EXPECT_TRUE(logs.sink().contains("GPS sync disabled \u2014 stopping spoof and clearing device location"));
}

TEST(ReconcilePass, TheDesiredStateWinsOverTheControlFileFieldByField) {
    state::Steering steer{7, 90, 1.5, std::nullopt};
    state::DeviceControl control;
    control.route_id = "r1-control";
    control.route_paused = true;
    control.route_started_at = 100;
    control.steering = steer;

    state::DesiredState with_route = desired_at(1, 2);
    with_route.route_id = "r1-desired";
    auto merged = merge_desired_with_control(with_route, control);
    EXPECT_EQ(merged.route_id, "r1-desired");
    EXPECT_FALSE(merged.route_paused);
    EXPECT_EQ(merged.steering, steer);

    merged = merge_desired_with_control(desired_at(1, 2), control);
    EXPECT_EQ(merged.route_id, "r1-control");
    EXPECT_TRUE(merged.route_paused);
    EXPECT_EQ(merged.route_started_at, 100u);

    control.paused = true;
    merged = merge_desired_with_control(with_route, control);
    EXPECT_FALSE(merged.enabled);
    EXPECT_FALSE(merged.latitude);
    EXPECT_EQ(merged.provenance, state::Provenance::Unknown);
    EXPECT_EQ(merged.route_id, "r1-desired");
    EXPECT_FALSE(merged.steering);
}

TEST(ReconcilePass, TheTimingLineTurnsInfoAtThreeSeconds) {
    for (const auto& [delay, message, level] :
         {std::tuple{2999ms, "reconcile pass", log::Level::Debug},
          std::tuple{3000ms, "slow reconcile pass (this is the status publish interval)", log::Level::Info}}) {
        vt::LogCapture logs;
        PassHarness h;
        h.ops->delay = delay;
        (void)h.pass();
        bool found = false;
        for (const auto& e : logs.sink().events()) {
            if (e.message != message) continue;
            found = true;
            EXPECT_EQ(e.level, level);
            EXPECT_EQ(e.fields[0].value, "00008110");
            EXPECT_EQ(e.fields[3].name, "drive_ms");
            EXPECT_EQ(e.fields[3].value, std::to_string(delay.count()));
            EXPECT_EQ(e.fields[6].value, "2");
        }
        EXPECT_TRUE(found) << message;
    }
}

TEST(ReconcilePass, OnlyTheRequestedRouteIsCachedAndPlayed) {
    const std::string route = R"({"version":1,"id":"r1-app","name":"Loop","points":[{"lat":1,"lon":2},{"lat":1.001,"lon":2}],"speed":{"kind":"fixed","mps":2},"repeat":false})";
    struct Case {
        const char* requested;
        bool cached;
    };
    for (const auto& c : {Case{"r1-app", true}, Case{"r1-other", false}}) {
        SCOPED_TRACE(c.requested);
        PassHarness h(RailLink::WirelessTunnel);
        h.bundle = h.ops->bundle_id;
        state::DesiredState d = desired_at(5, 6);
        d.route_id = c.requested;
        h.ops->put_file("desired.json", state::write_desired_state_json(d));
        h.ops->put_file("route.json", route);
        auto result = h.pass();
        EXPECT_EQ(std::filesystem::exists(h.dir.path() / "devices" / kReconcileUdid / "route.json"), c.cached);
        EXPECT_EQ(result.status.route.has_value(), c.cached);
        ASSERT_FALSE(h.ops->set_locations.empty());
        // Playing, the route's first point is shown; otherwise the plan's own.
        EXPECT_EQ(h.ops->set_locations[0].first, c.cached ? 1.0 : 5.0);
        if (c.cached) {
            EXPECT_EQ(result.status.motion, state::Motion::Route);
        }
        // A second pass finds the cache and does not ask the app again.
        const int reads = h.ops->count_calls("read_app_file route.json");
        (void)h.pass(result.desired);
        EXPECT_EQ(h.ops->count_calls("read_app_file route.json") - reads, c.cached ? 0 : 1);
    }
}

}  // namespace
