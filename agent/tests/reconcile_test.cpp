/*
 * Runs reconcile passes against a fake phone and checks which desired state they follow, what
 * location they set or clear, and what status they report. The tests put files in the device's
 * local folder or in the app's folder on the fake, then run a pass through PassHarness, which
 * joins a temporary folder, a manual clock, the fake device and a rail context. pass() takes the
 * cached desired state from the test, while rail_pass() carries the results of one pass into the
 * next as the manager does. The session's hold task lives on the harness's context between passes,
 * so a location set by one pass is still held in the next. Where two harnesses share a phone,
 * their clocks have to move together.
 */
#include "veltrani/agent/rails/reconcile.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "fake_device_ops.hpp"
#include "rail_test_support.hpp"
#include "test_support.hpp"
#include "veltrani/agent/commands.hpp"
#include "veltrani/agent/console.hpp"
#include "veltrani/agent/control_files.hpp"
#include "veltrani/agent/rails/route_playback.hpp"
#include "veltrani/platform/file_lock.hpp"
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

// Log fields and command output shorten this to 00008110, which the timing test and the command
// line test compare with.
const std::string kReconcileUdid = "00008110-000A1B2C3D4E5F60AABBCCDDEEFF0011";  // 40 characters

// A device that takes `delay` of the manual clock to answer its Developer
// Mode query.
class SlowOps : public FakeDeviceOps {
public:
    // Not owned. PassHarness sets it in its constructor, and it must be set before the query below
    // runs, which uses it unchecked.
    vt::ManualClock* clock = nullptr;
    std::chrono::milliseconds delay{0};
    // The clock moves before the answer is given, so the pass sees the time go by while it waits
    // for the device. With the default delay of zero the query takes no time.
    asio::awaitable<core::CtlResult<core::DeveloperModeStatus>> developer_mode_status() override {
        clock->advance(delay);
        co_return co_await FakeDeviceOps::developer_mode_status();
    }
};

// An enabled state with a fixed point and no route, steering or owner. Tests compare whole states
// with it, so a field added here changes what they expect.
state::DesiredState desired_at(double lat, double lon) {
    state::DesiredState d;
    d.enabled = true;
    d.latitude = lat;
    d.longitude = lon;
    d.provenance = state::Provenance::Manual;
    return d;
}

// One computer's side of a rail, with all that a pass needs. Members are destroyed in reverse
// order, so the rail goes before the device, the clock and the context it was used with.
struct PassHarness {
    vt::TempDir dir;
    asio::io_context ctx;
    vt::ManualClock clock;
    std::shared_ptr<SlowOps> ops = std::make_shared<SlowOps>();
    std::shared_ptr<RailContext> rail;
    // Empty means that the exchange with the companion app is off and the local files drive. Tests
    // turn the exchange on by copying the fake's bundle id here.
    std::optional<std::string> bundle;
    RailLink link;
    // Names this computer's report, controllers/<id>.json in the app's folder, and decides who
    // drives when two computers share a phone and no owner is named.
    std::string controller_id = "me";
    // What the rail manager keeps between a rail's passes.
    std::optional<OwnershipDecision> last_ownership;
    // Read by both kinds of pass but updated by rail_pass() alone, so a test that calls only
    // pass() keeps telling the pass that nothing was held before.
    bool was_spoofing = false;
    state::DesiredState cached;

    // The hour in HoldSettings keeps the hold task from sending again during a test, so the sets
    // and clears that the fake records come from the passes themselves.
    explicit PassHarness(RailLink link_in = RailLink::UsbCable) : link(link_in) {
        ops->clock = &clock;
        rail = std::make_shared<RailContext>(ops, core::HoldSettings{1h, 1ms, 0}, link);
    }
    // Another computer on the same phone: the same device, and so the same
    // app folder.
    void share_phone_of(const PassHarness& other) {
        // The shared device still points at the other harness's clock, so that harness must
        // outlive this one. Set the other's bundle before calling this, because it is copied here
        // once.
        ops = other.ops;
        bundle = other.bundle;
        // The device is shared but the rail context is new, so each computer has its own session
        // and its own mark for a location left by an earlier run.
        rail = std::make_shared<RailContext>(ops, core::HoldSettings{1h, 1ms, 0}, link);
    }
    // A pass as the rail manager runs it, its results kept for the next one.
    RailPassResult rail_pass() {
        // The local result is kept in three parts for the next call: the desired state, the
        // ownership decision and whether the location is being held.
        auto result = pass(cached);
        cached = result.desired;
        // An empty value means that the pass has no new decision to keep, so the earlier one stays
        // instead of being wiped.
        if (result.ownership_to_cache) last_ownership = result.ownership_to_cache;
        was_spoofing = result.status.session == state::SessionState::Spoofing;
        return result;
    }
    // Replaces a file that is already there, which lets a test change its mind between two passes.
    // The folder is made on demand, so a test that writes nothing runs without a device folder.
    void write_device_file(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(dir.path() / "devices" / kReconcileUdid);
        vt::write_file(dir.path() / "devices" / kReconcileUdid / name, text);
    }
    // Runs one pass without storing its results; the parameter hides the member of the same name.
    // Without an argument the pass gets a default cached state, as for a rail that has not run
    // yet.
    RailPassResult pass(state::DesiredState cached = {}) {
        RailPassInput in;
        in.cached_desired = std::move(cached);
        in.data_dir = dir.path();
        in.udid = kReconcileUdid;
        in.controller_id = controller_id;
        in.controller_name = controller_id + "'s PC";
        in.app_bundle_id = bundle;
        in.last_ownership = last_ownership;
        in.was_spoofing = was_spoofing;
        in.ops = ops;
        in.rail_context = rail;
        // The aliasing constructor with an empty owner gives a shared_ptr that points at the clock
        // without owning it. An ordinary shared_ptr would try to delete a member of the harness.
        // The clock must therefore outlive whatever keeps this pointer.
        in.clock = std::shared_ptr<const platform::Clock>(std::shared_ptr<void>{}, &clock);
        // Returns when the pass ends, not when the context is out of work, because a hold task
        // started by the pass may still be waiting there.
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
    // The pass still marks its status for publishing; what must not happen without the app is a
    // read from or a write to its folder, as the two call counts below show.
    EXPECT_TRUE(result.publish);
    EXPECT_EQ(result.ownership_to_cache, (OwnershipDecision{std::nullopt, true}));
    EXPECT_EQ(result.udid, kReconcileUdid);
    EXPECT_EQ(h.ops->count_calls("read_app"), 0);
    EXPECT_EQ(h.ops->count_calls("write_app_file"), 0);
    ASSERT_FALSE(h.ops->set_locations.empty());
    // The pair is latitude, then longitude. The list is checked for being non-empty first with
    // ASSERT, since reading element 0 of an empty list is undefined.
    EXPECT_EQ(h.ops->set_locations[0], std::make_pair(10.0, 20.0));
}

// With the exchange on, the local desired.json is ignored even when the app's copy can't be used;
// the cached state takes over instead.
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
        // The local file says (1, 2), which no case expects, so a pass that fell back on it would
        // show up at once. The app's copy says (3, 4) and the cache (30, 40).
        h.write_device_file("desired.json", state::write_desired_state_json(desired_at(1, 2)));
        // Putting no file is how the third case makes the read fail.
        if (c.app_desired) h.ops->put_file("desired.json", *c.app_desired);
        auto result = h.pass(cached);
        EXPECT_EQ(result.desired, c.expected);
        ASSERT_FALSE(h.ops->set_locations.empty());
        // Both optionals can be read here because the expected states all come from desired_at,
        // which sets them.
        EXPECT_EQ(h.ops->set_locations[0], std::make_pair(*c.expected.latitude, *c.expected.longitude));
        // The report goes out in the failing cases too: being unable to read the app's wish does
        // not stop this computer from publishing its own status.
        EXPECT_TRUE(h.ops->file_text("controllers/me.json"));
        EXPECT_TRUE(result.publish);
    }
}

TEST(ReconcilePass, APausedDeviceLetsGoOfItsLocation) {
    vt::LogCapture logs;
    PassHarness h;
    h.write_device_file("desired.json", state::write_desired_state_json(desired_at(10, 20)));
    // This pass makes the session hold (10, 20), so that the second one has a location to let go
    // of.
    auto first = h.pass();
    ASSERT_EQ(first.status.session, state::SessionState::Spoofing);
    state::DeviceControl control;
    control.paused = true;
    // desired.json stays enabled at (10, 20); the pause in control.json alone must turn the
    // location off.
    h.write_device_file("control.json", state::write_device_control_json(control));
    auto second = h.pass(first.desired);
    EXPECT_EQ(second.status.session, state::SessionState::Idle);
    EXPECT_EQ(second.status.provenance, state::Provenance::Unknown);
    // One clear in total: the first pass sends none, and the second sends a single one when it
    // finds the device paused.
    EXPECT_EQ(h.ops->clears, 1);
    EXPECT_TRUE(logs.sink().contains("GPS sync disabled \u2014 stopping spoof and clearing device location"));
}

// Calls the merge directly, without a phone or a pass. It shows which fields of control.json fill
// gaps in the desired state and which are left out.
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
    // The route fields follow the route id as a group. The desired state names its own route, so
    // control's pause, which belongs to r1-control, must not stop r1-desired.
    EXPECT_FALSE(merged.route_paused);
    // Steering is taken from control all the same, since the desired state has none of its own.
    EXPECT_EQ(merged.steering, steer);

    // Without a route in the desired state, control's id, pause and start time come over together.
    merged = merge_desired_with_control(desired_at(1, 2), control);
    EXPECT_EQ(merged.route_id, "r1-control");
    EXPECT_TRUE(merged.route_paused);
    EXPECT_EQ(merged.route_started_at, 100u);

    control.paused = true;
    // A device pause beats both sources: the location, its provenance and the steering go. The
    // route id stays, so the merged state still says which route was asked for.
    merged = merge_desired_with_control(with_route, control);
    EXPECT_FALSE(merged.enabled);
    EXPECT_FALSE(merged.latitude);
    EXPECT_EQ(merged.provenance, state::Provenance::Unknown);
    EXPECT_EQ(merged.route_id, "r1-desired");
    EXPECT_FALSE(merged.steering);
}

// The limit is inclusive: 2999 ms is logged at Debug and 3000 ms at Info, with a different
// message.
TEST(ReconcilePass, TheTimingLineTurnsInfoAtThreeSeconds) {
    for (const auto& [delay, message, level] :
         {std::tuple{2999ms, "reconcile pass", log::Level::Debug},
          std::tuple{3000ms, "slow reconcile pass (this is the status publish interval)", log::Level::Info}}) {
        vt::LogCapture logs;
        PassHarness h;
        // The manual clock moves only when the device answers, so the delay is the whole length of
        // the pass and the test takes no such time for real.
        h.ops->delay = delay;
        (void)h.pass();
        // Without this flag a pass that logged neither message would skip the checks in the loop
        // and the test would succeed.
        bool found = false;
        for (const auto& e : logs.sink().events()) {
            if (e.message != message) continue;
            found = true;
            EXPECT_EQ(e.level, level);
            // Fields are looked up by position, so adding or moving a field in the log line means
            // changing the indexes here.
            EXPECT_EQ(e.fields[0].value, "00008110");
            EXPECT_EQ(e.fields[3].name, "drive_ms");
            // Equal to the delay exactly, which also shows that the pass asks for Developer Mode
            // once: a second query would double the figure.
            EXPECT_EQ(e.fields[3].value, std::to_string(delay.count()));
            EXPECT_EQ(e.fields[6].value, "2");
        }
        EXPECT_TRUE(found) << message;
    }
}

// A route in the app's folder counts only when its id is the one the desired state asks for.
// Another route is neither stored nor played, and the desired point is shown.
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
        // The route file keeps the id r1-app in both cases; only the requested id changes.
        d.route_id = c.requested;
        h.ops->put_file("desired.json", state::write_desired_state_json(d));
        h.ops->put_file("route.json", route);
        auto result = h.pass();
        // The cached copy goes into the device's local folder, where later passes find it.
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
        // A route with another id leaves nothing in the cache, so the next pass has to read the
        // app's file again to see whether the right one has come.
        EXPECT_EQ(h.ops->count_calls("read_app_file route.json") - reads, c.cached ? 0 : 1);
    }
}

// The app's route.json refused once (too large for its size alone, or not
// playable) is not fetched again while the phone states the same size and
// time; a rewritten file is looked at afresh.
TEST(ReconcilePass, ARefusedAppRouteIsNotFetchedAgainWhileUnchanged) {
    // Counting from 0 to 20000 inclusive gives 20001 points, one over the limit. Longitudes go up
    // in steps of 0.00001 to 0.2, so each point is valid and only their number is wrong.
    std::string many_points = R"({"version":1,"id":"r1-app","name":"Long","points":[)";
    for (int i = 0; i <= 20000; ++i) many_points += fmt::format("{}{{\"lat\":1,\"lon\":{}}}", i ? "," : "", i * 1e-5);
    many_points += R"(],"speed":{"kind":"fixed","mps":2},"repeat":false})";
    // Has the same id as the refused route, so it is the changed file, not a changed request, that
    // makes the pass look again.
    const std::string playable = R"({"version":1,"id":"r1-app","name":"Loop","points":[{"lat":1,"lon":2},{"lat":1.001,"lon":2}],"speed":{"kind":"fixed","mps":2},"repeat":false})";
    struct Case {
        const char* what;
        std::string route;
        int reads;  // of the refused file, over three passes
        std::string problem;
    };
    // A file one byte over the size limit is refused from the stated size, so it is read 0 times.
    // Too many points can be found only by reading the file, which costs one read.
    const Case cases[] = {
        {"too large", std::string(kMaxStoredRouteBytes + 1, ' '), 0,
         fmt::format("the app's route.json is too large to play ({} bytes; the limit is {})", kMaxStoredRouteBytes + 1,
                     kMaxStoredRouteBytes)},
        {"too many points", many_points, 1, "the app's route cannot be played: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PassHarness h(RailLink::WirelessTunnel);
        h.bundle = h.ops->bundle_id;
        state::DesiredState d = desired_at(5, 6);
        d.route_id = "r1-app";
        h.ops->put_file("desired.json", state::write_desired_state_json(d));
        h.ops->put_file("route.json", c.route);
        // The status has to give the reason on each of the three passes, including those that
        // fetch nothing. rail_pass() is used so that the passes follow on from each other like the
        // manager's.
        for (int i = 0; i < 3; ++i) {
            auto result = h.rail_pass();
            ASSERT_TRUE(result.status.route);
            ASSERT_TRUE(result.status.route->error);
            EXPECT_TRUE(result.status.route->error->starts_with(c.problem)) << *result.status.route->error;
        }
        EXPECT_EQ(h.ops->count_calls("read_app_file route.json"), c.reads);
        // One stamp per pass: asking for size and time is how an unchanged file is recognised
        // without fetching it.
        EXPECT_EQ(h.ops->count_calls("app_file_stamp route.json"), 3);

        // The app writes a route it can play: read, cached and played.
        h.ops->put_file("route.json", playable);
        auto result = h.rail_pass();
        // One read more than before, and the error is gone: the refusal belonged to the old file
        // and not to the route id.
        EXPECT_EQ(h.ops->count_calls("read_app_file route.json"), c.reads + 1);
        ASSERT_TRUE(result.status.route);
        EXPECT_FALSE(result.status.route->error);
        EXPECT_TRUE(std::filesystem::exists(h.dir.path() / "devices" / kReconcileUdid / "route.json"));
    }
}

// A location given at the command line is what the phone shows: `set` and
// `clear` end a route and a steering input started for the device.
TEST(ReconcilePass, SetAndClearFromTheCommandLineEndRouteAndSteering) {
    // A row says what was running before the command and what the command prints. The confirmation
    // must name just what was stopped, and nothing when nothing was.
    struct Case {
        const char* name;
        bool route;
        bool steering;
        bool set;  // else clear
        std::string confirmation;
    };
    const std::vector<Case> cases = {
        {"set over a route", true, false, true, "set desired for 00008110 (stopped the route)\n"},
        {"set over steering", false, true, true, "set desired for 00008110 (stopped the steering)\n"},
        {"set over both", true, true, true, "set desired for 00008110 (stopped the route and the steering)\n"},
        {"set over neither", false, false, true, "set desired for 00008110\n"},
        {"clear over both", true, true, false, "cleared desired for 00008110 (stopped the route and the steering)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PassHarness h;
        h.write_device_file("desired.json", state::write_desired_state_json(desired_at(1, 1)));
        h.write_device_file("route.json", R"({"version":1,"id":"r1-walk","name":"Walk","points":[{"lat":0,"lon":0},)"
                                          R"({"lat":0.01,"lon":0}],"speed":{"kind":"fixed","mps":1}})");
        state::DeviceControl control;
        if (c.route) {
            control.route_id = "r1-walk";
            control.route_started_at = 100;
            // The route starts 40 m along and not at its beginning. The comparison with an empty
            // control state further down shows that the command drops this offset too.
            control.route_start_travelled_m = 40;
        }
        if (c.steering) control.steering = state::Steering{7, 90, 1.5, std::nullopt};
        h.write_device_file("control.json", state::write_device_control_json(control));
        auto first = h.pass();
        ASSERT_EQ(first.status.session, state::SessionState::Spoofing);
        // With both a route and steering in control.json the route is what plays, so the two cases
        // with both expect Route here.
        EXPECT_EQ(first.status.motion,
                  c.route ? state::Motion::Route : c.steering ? state::Motion::Steering : state::Motion::Still);

        // The agent whose passes these are holds the folder's lock.
        auto lock = veltrani::platform::LockFile::open(h.dir.path() / "agent.lock");
        ASSERT_TRUE(lock);
        // The lock object lives to the end of this loop round, so the lock is held while the
        // command runs.
        ASSERT_TRUE(lock.value().try_lock());
        agent_test::FixedLister lister({kReconcileUdid}, {kReconcileUdid});
        MemoryConsole console;
        if (c.set) {
            SetWords w;
            w.latitude = 48.5;
            w.longitude = 2.25;
            EXPECT_EQ(agent_test::run(run_set_command(h.dir.path(), w, lister, console)), 0);
        } else {
            EXPECT_EQ(agent_test::run(run_clear_command(h.dir.path(), std::nullopt, lister, console)), 0);
        }
        // Nothing may go to the error output either, so a new warning from these commands would
        // fail this test.
        EXPECT_EQ(console.out_text(), c.confirmation);
        EXPECT_EQ(console.err_text(), "");
        const auto after = read_device_control(h.dir.path(), kReconcileUdid);
        // The whole control state must be back to its defaults, so a field added to it later and
        // not reset by the commands shows up here as well.
        EXPECT_EQ(after, state::DeviceControl{});
        const auto dev = h.dir.path() / "devices" / kReconcileUdid;
        EXPECT_FALSE(std::filesystem::exists(dev / "route-progress.json"));
        EXPECT_FALSE(std::filesystem::exists(dev / "steering-state.json"));
        EXPECT_TRUE(std::filesystem::exists(dev / "route.json")) << "the route stays loaded, as after route stop";

        // Moves the time on so that the second pass does not run at the very moment of the first.
        h.clock.advance(1s);
        // Gets the state from before the command as its cache; the pass must follow the file that
        // the command has just written and not this older copy.
        auto second = h.pass(first.desired);
        EXPECT_FALSE(second.status.route);
        EXPECT_FALSE(second.status.steering);
        // Asks the session what it holds, which may differ from what the status claims. Both 48.5
        // and 2.25 are exact in binary, so the coordinates can be compared without a tolerance.
        const auto held = core::session_snapshot(h.rail->session);
        if (c.set) {
            ASSERT_EQ(second.status.session, state::SessionState::Spoofing);
            EXPECT_EQ(second.status.motion, state::Motion::Still);
            EXPECT_EQ(held.coordinate, (core::Coordinate{48.5, 2.25}));
        } else {
            EXPECT_EQ(second.status.session, state::SessionState::Idle);
            EXPECT_GE(h.ops->clears, 1);
        }
    }
}

// One route cap everywhere: a route.json the pass cannot play, cached or
// offered by the app, is never played, and the status says why.
TEST(ReconcilePass, ARouteThePassCannotPlayIsShownInTheRouteStatus) {
    // Builds a route along the equator with points 0.00001 degrees apart. A long name makes the
    // file big without adding points, which lets a case go over the size limit and stay within the
    // point limit.
    const auto route_text = [](std::size_t points, const std::string& id, std::size_t name_size = 4) {
        std::string text = R"({"version":1,"id":")" + id + R"(","name":")" + std::string(name_size, 'n') +
                           R"(","points":[)";
        for (std::size_t i = 0; i < points; ++i) {
            if (i) text += ',';
            text += R"({"lat":0,"lon":)" + std::to_string(static_cast<double>(i) * 1e-5) + "}";
        }
        return text + R"(],"speed":{"kind":"fixed","mps":1}})";
    };
    // Either `cached` or `app` is set in a case, and `app` also decides the link and whether the
    // exchange is on.
    struct Case {
        const char* name;
        std::optional<std::string> cached;   // the device folder's route.json
        std::optional<std::string> app;      // the app's route.json (the exchange is on)
        std::string error_start;             // empty: the route plays
    };
    // The limit of 20000 points is inclusive, so 20000 plays and 20001 does not. The large files
    // have a name of 5u << 20 = 5242880 characters. Latitude 95 is past the pole, and the message
    // counts points from 1, so the second one is "point 2".
    const std::vector<Case> cases = {
        {"cached, too many points", route_text(20001, "r1-walk"), std::nullopt,
         "route.json cannot be played: too many points (20001); the limit is 20000"},
        {"cached, larger than the pass reads", route_text(2, "r1-walk", 5u << 20), std::nullopt,
         "route.json is too large to play ("},
        {"cached, not a route", std::string("{\"version\":"), std::nullopt, "route.json did not parse: "},
        {"cached, at the cap", route_text(20000, "r1-walk"), std::nullopt, ""},
        {"the app's, too many points", std::nullopt, route_text(20001, "r1-walk"),
         "the app's route cannot be played: too many points (20001); the limit is 20000"},
        {"the app's, a point out of range", std::nullopt,
         R"({"version":1,"id":"r1-walk","points":[{"lat":0,"lon":0},{"lat":95,"lon":0}],"speed":{"kind":"fixed","mps":1}})",
         "the app's route cannot be played: point 2 has no usable position"},
        {"the app's, larger than the pass reads", std::nullopt, route_text(2, "r1-walk", 5u << 20),
         "the app's route.json is too large to play ("},
        {"the app's, at the cap", std::nullopt, route_text(20000, "r1-walk"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created per case, so the count of warnings below starts at zero for each.
        vt::LogCapture logs;
        PassHarness h(c.app ? RailLink::WirelessTunnel : RailLink::UsbCable);
        state::DesiredState d = desired_at(5, 6);
        d.route_id = "r1-walk";
        d.route_started_at = 100;
        if (c.app) {
            h.bundle = h.ops->bundle_id;
            h.ops->put_file("desired.json", state::write_desired_state_json(d));
            h.ops->put_file("route.json", *c.app);
        } else {
            h.write_device_file("desired.json", state::write_desired_state_json(d));
        }
        if (c.cached) h.write_device_file("route.json", *c.cached);
        auto first = h.pass();
        // Repeats the pass to show that the error stays in the status while the warning is not
        // logged again.
        auto second = h.pass(first.desired);
        ASSERT_TRUE(second.status.route);
        const auto cached_path = h.dir.path() / "devices" / kReconcileUdid / "route.json";
        if (c.error_start.empty()) {
            EXPECT_FALSE(second.status.route->error);
            EXPECT_EQ(second.status.motion, state::Motion::Route);
            // The clock has not moved between the passes, so the device is still at the route's
            // first point. The plan's own location is (5, 6), which tells the two apart.
            EXPECT_EQ(core::session_snapshot(h.rail->session).coordinate, (core::Coordinate{0, 0}));
            continue;
        }
        ASSERT_TRUE(second.status.route->error);
        // Searching backwards from position 0 can match only at the start, so this checks the
        // beginning of the message and leaves its detail free.
        EXPECT_EQ(second.status.route->error->rfind(c.error_start, 0), 0u) << *second.status.route->error;
        // The id and start time come from the desired state, so they can be shown even when
        // route.json does not parse.
        EXPECT_EQ(second.status.route->id, "r1-walk");
        EXPECT_EQ(second.status.route->started_at, 100u);
        EXPECT_EQ(second.status.motion, state::Motion::Still) << "the plan's own location is shown";
        EXPECT_EQ(core::session_snapshot(h.rail->session).coordinate, (core::Coordinate{5, 6}));
        if (c.app) {
            EXPECT_FALSE(std::filesystem::exists(cached_path)) << "an unplayable route is not cached";
        }
        // Said once at WARN, not on every pass.
        int warnings = 0;
        for (const auto& e : logs.sink().events()) {
            if (e.level == log::Level::Warn && e.message.rfind("the route cannot be played: ", 0) == 0) ++warnings;
        }
        EXPECT_EQ(warnings, 1);
        // The status file carries the reason.
        const auto text = state::write_device_status_json({kReconcileUdid, second.status, std::nullopt});
        EXPECT_NE(text.find("\"error\""), std::string::npos);
    }
}

// Two computers on one phone with no owner named: the one with the smaller
// controller id drives; a route handed over goes on from where the other
// computer last reported it, when that report plays the same run.
TEST(ReconcilePass, ARouteHandedOverGoesOnFromTheOtherComputersLastReport) {
    // In the two cases with the same run the taker begins at 60 m; in the third it has no progress
    // of its own and begins at 0.
    struct Case {
        const char* name;
        bool taker_smaller;      // the taker has the smaller id and takes over at once
        bool report_same_run;    // the first driver's report names the plan's run
        double taken_at_m;       // where the taker's first driving pass puts the device
    };
    const std::vector<Case> cases = {
        {"the driver stops, the other takes over once its report is stale", false, true, 60.0},
        {"a smaller id comes while the other drives", true, true, 60.0},
        {"the report names another run: own progress", false, false, 0.0},
    };
    // The two points are 0.01 degrees of latitude apart, about 1113.2 m. At 1 m/s, ten seconds on
    // the clock are ten metres on the route.
    const std::string app_route =
        R"({"version":1,"id":"r1-walk","name":"Walk","points":[{"lat":0,"lon":0},{"lat":0.01,"lon":0}],)"
        R"("speed":{"kind":"fixed","mps":1}})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PassHarness first(RailLink::WirelessTunnel);
        first.bundle = first.ops->bundle_id;
        first.controller_id = c.taker_smaller ? "computer-b" : "computer-a";
        PassHarness taker(RailLink::WirelessTunnel);
        // Comes after first.bundle is set, so the taker gets the bundle id along with the device.
        taker.share_phone_of(first);
        taker.controller_id = c.taker_smaller ? "computer-a" : "computer-b";
        state::DesiredState d = desired_at(5, 6);
        d.route_id = "r1-walk";
        // The start time tells one run of a route from another. The third case changes it in the
        // report to make the report belong to a different run.
        d.route_started_at = 100;
        first.ops->put_file("desired.json", state::write_desired_state_json(d));
        first.ops->put_file("route.json", app_route);
        // Both computers must agree on the time, because the taker judges the age of the first
        // one's report by its own clock.
        const auto both_advance = [&](auto by) {
            first.clock.advance(by);
            taker.clock.advance(by);
        };
        // Gives -1 when there is no route status, a distance that no check expects.
        const auto travelled = [](const RailPassResult& r) { return r.status.route ? r.status.route->travelled_m : -1.0; };

        // The first computer plays 60 m alone; with a larger id the taker
        // runs beside it and yields.
        for (int i = 0; i <= 6; ++i) {
            // Round i finds the device at 10 * i metres. There are seven passes but six steps of
            // the clock, so the loop ends at 60 m with no time passed since the last report.
            const auto r = first.rail_pass();
            ASSERT_TRUE(r.status.motion == state::Motion::Route) << i;
            EXPECT_NEAR(travelled(r), 10.0 * i, 1e-6);
            // With the smaller id the taker is not run here, since it would take over at once.
            if (!c.taker_smaller) {
                const auto t = taker.rail_pass();
                EXPECT_EQ(t.status.remediation, "Controlled by computer-a's PC");
                EXPECT_FALSE(t.status.route);
            }
            if (i < 6) both_advance(10s);
        }
        // The first computer's last report, as it stays once it stops:
        // stamped `age` seconds ago on the test's clock.
        const auto last_report = [&](std::uint64_t age) {
            const std::string name = "controllers/" + first.controller_id + ".json";
            auto report = state::read_controller_report_json(*first.ops->file_text(name)).value();
            // Writes the stamp relative to the current test time, so the age the taker sees is the
            // one asked for.
            report.report.updated_at = platform::unix_seconds_at(first.clock.wall_now()) - age;
            // The plan's run started at 100, so 99 is another run and the reported 60 m must not
            // be used.
            if (!c.report_same_run) report.report.route->started_at = 99;
            first.ops->put_file(name, state::write_controller_report_json(report));
        };
        if (!c.taker_smaller) {
            // The driver stops; its report goes stale after 21 s.
            both_advance(11s);
            last_report(11);
            // At 11 s the report still counts as fresh and the taker shows nothing; at 21 s it no
            // longer does and the taker drives.
            EXPECT_EQ(taker.rail_pass().status.session, state::SessionState::Idle);
            both_advance(10s);
            last_report(21);
        } else {
            // The report is fresh, so it is the smaller id and not a stale report that makes the
            // taker drive.
            last_report(0);
            both_advance(1s);
        }
        const auto taken = taker.rail_pass();
        ASSERT_EQ(taken.status.session, state::SessionState::Spoofing) << taken.status.remediation;
        // The route goes on from the reported distance and does not make up for the time since:
        // still 60 m, though 21 s have gone by in the stale case and 1 s in the other.
        EXPECT_NEAR(travelled(taken), c.taken_at_m, 1e-6);
        // Turns metres back into latitude on the 1113.2 m route: 60 m gives 0.01 * 60 / 1113.2,
        // about 0.000539 degrees. The session must hold that point, not just report the distance.
        EXPECT_NEAR(core::session_snapshot(taker.rail->session).coordinate.latitude, 0.01 * c.taken_at_m / 1113.2, 1e-9);
        both_advance(10s);
        EXPECT_NEAR(travelled(taker.rail_pass()), c.taken_at_m + 10.0, 1e-6) << "and plays on from there";
        if (c.taker_smaller) {
            // The first computer has the larger id here, so it gives way once the taker's own
            // report is there.
            const auto yielded = first.rail_pass();
            EXPECT_EQ(yielded.status.remediation, "Controlled by computer-a's PC");
        }
    }
}

// The phone's answer that the companion app is not on it.
state::ControllerError app_not_installed() {
    // The AppMissing cause goes with the error, while the timeout and io errors used in the cases
    // are made without one. The pass has to tell a missing app from an app that can't be read just
    // now.
    return state::ControllerError::other("ApplicationLookupFailed").with_cause(state::ErrorCause::AppMissing);
}

// A phone an earlier run may have left showing a location gets its clear
// only from a pass that knows nothing is wanted there: the local file, the
// app's own answer, the phone's word that the app is gone, or a pause. The
// rail's cached copy is no such knowledge.
TEST(ReconcilePass, TheClearOwedForAnEarlierRunGoesOnlyWhereNothingIsWanted) {
    // Not enabled, but with FromApp as its provenance: the app has answered, and its answer is
    // that nothing is wanted.
    state::DesiredState off;
    off.provenance = state::Provenance::FromApp;
    struct Case {
        const char* name;
        bool app;                                    // the companion-app exchange is on
        std::optional<std::string> app_desired;      // the app's desired.json, when the read answers
        std::optional<state::ControllerError> fails;  // the app read's failure
        bool paused;
        int clears;
        std::string remediation;
        // The local files, when the exchange is off; the app's route.json.
        std::optional<std::string> local_desired = std::nullopt;
        std::optional<std::string> route = std::nullopt;
    };
    const std::string cleared(state::kRemediationLeftoverCleared);
    // A route asked for, with no coordinate of its own.
    state::DesiredState walk;
    // Enabled without a coordinate, so until its route can be played there is no point to set.
    // This separates "wanted but not ready" from "not wanted".
    walk.enabled = true;
    walk.provenance = state::Provenance::FromApp;
    walk.route_id = "r-walk";
    walk.route_started_at = 100;
    const std::string walk_json = state::write_desired_state_json(walk);
    // A valid route whose id is not r-walk. The pass treats the right one as still to come and
    // keeps the clear back.
    const std::string other_route =
        R"({"version":1,"id":"r-other","name":"Quay","points":[{"lat":1,"lon":2},{"lat":1.001,"lon":2}],"speed":{"kind":"fixed","mps":1.5},"repeat":false})";
    const std::vector<Case> cases = {
        {"the local file wants nothing", false, std::nullopt, std::nullopt, false, 1, cleared},
        {"the app wants nothing", true, state::write_desired_state_json(off), std::nullopt, false, 1, cleared},
        {"the app's files time out", true, std::nullopt, state::ControllerError::timeout(), false, 0, ""},
        {"the app's read fails otherwise", true, std::nullopt, state::ControllerError::io("broken pipe"), false, 0, ""},
        {"the app's copy does not parse", true, std::string("{not json"), std::nullopt, false, 0, ""},
        {"the app is not on the phone", true, std::nullopt, app_not_installed(), false, 1,
         std::string(state::kRemediationCompanionAppMissing)},
        {"the app's files time out, but the phone is paused here", true, std::nullopt,
         state::ControllerError::timeout(), true, 1, cleared},
        // A route still to come is wanted; one that can never play is not.
        {"the app asks for a route it has not written yet", true, walk_json, std::nullopt, false, 0, ""},
        {"the app's route is another one", true, walk_json, std::nullopt, false, 0, "", std::nullopt, other_route},
        {"the app's route does not parse", true, walk_json, std::nullopt, false, 1, cleared, std::nullopt,
         std::string("{not json")},
        {"the local file asks for a route not there yet", false, std::nullopt, std::nullopt, false, 0, "", walk_json},
        {"the local route is another one", false, std::nullopt, std::nullopt, false, 0, "", walk_json, other_route},
        {"the local route does not parse", false, std::nullopt, std::nullopt, false, 1, cleared, walk_json,
         std::string("{not json")},
    };
    // The cases share one rule: a clear goes out when the pass knows that nothing is wanted, and a
    // failed or unreadable answer is not such knowledge unless the device is paused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PassHarness h;
        if (c.app) h.bundle = h.ops->bundle_id;
        if (c.app_desired) h.ops->put_file("desired.json", *c.app_desired);
        if (c.local_desired) h.write_device_file("desired.json", *c.local_desired);
        if (c.route && c.app) h.ops->put_file("route.json", *c.route);
        if (c.route && !c.app) h.write_device_file("route.json", *c.route);
        // Left empty, the fake answers reads from the files put there; with an error set, the read
        // of the app's files fails with it.
        h.ops->fail_read_file = c.fails;
        if (c.paused) {
            state::DeviceControl control;
            control.paused = true;
            h.write_device_file("control.json", state::write_device_control_json(control));
        }
        // The mark is the rail's note that a clear is owed, and the next line tells the fake
        // device to expect the earlier location as well. Both are needed to stand for a phone left
        // showing something.
        h.rail->phone->mark("an earlier run left one", true);
        h.ops->expect_earlier_location();
        state::StatusReport status;
        // Two passes, because a clear that is owed must be sent once and not repeated, and a mark
        // that is kept must survive the next pass too.
        for (int i = 0; i < 2; ++i) status = h.rail_pass().status;
        EXPECT_EQ(h.ops->clears, c.clears);
        // The mark goes when the clear has been sent. While no clear was sent it stays, so that a
        // later pass can still pay it.
        EXPECT_EQ(h.rail->phone->marked(), c.clears == 0);
        EXPECT_EQ(status.remediation, c.remediation);
        EXPECT_TRUE(h.ops->set_locations.empty());
    }
}

// While another computer drives, the mark follows the same rule: settled
// when that computer's fresh report says it shows a location there, kept
// while something is wanted or nothing fresh was read, and cleared by this
// computer, which sends no set, once nothing is wanted and the other shows
// nothing.
TEST(ReconcilePass, AYieldingComputerKeepsOrClearsItsMarkByWhatTheDriverShows) {
    // A mark can go in two ways, so clears and still_due are separate: in the first case a clear
    // is sent, while in the second and fourth the mark is dropped without one.
    struct Case {
        const char* name;
        bool wants_location;                 // the app's desired state is on
        state::SessionState driver_session;  // what the driving computer's report says
        std::uint64_t report_age;
        int clears;
        bool still_due;
    };
    const std::vector<Case> cases = {
        {"nothing wanted, the driver shows nothing: cleared", false, state::SessionState::Idle, 0, 1, false},
        {"nothing wanted, the driver's hold is lost: it may still show, settled", false, state::SessionState::Lost, 0,
         0, false},
        {"a location wanted, the driver shows nothing yet: kept", true, state::SessionState::Idle, 0, 0, true},
        {"a location wanted, the driver shows it: settled", true, state::SessionState::Spoofing, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PassHarness h;
        h.bundle = h.ops->bundle_id;
        state::DesiredState wanted = desired_at(5, 6);
        // The coordinate stays at (5, 6) even when this is false, so the flag alone decides
        // whether a location is wanted.
        wanted.enabled = c.wants_location;
        // Names the other computer as owner, so who drives does not depend on comparing ids.
        wanted.owner_id = "computer-b";
        h.ops->put_file("desired.json", state::write_desired_state_json(wanted));
        state::StatusReport driving;
        driving.session = c.driver_session;
        driving.updated_at = platform::unix_seconds_at(h.clock.wall_now()) - c.report_age;
        h.ops->put_file("controllers/computer-b.json", state::write_controller_report_json(
                                                           state::make_controller_report("computer-b", "B's PC", driving)));
        h.rail->phone->mark("an earlier run left one", true);
        h.ops->expect_earlier_location();
        // The remediation is the same in all four cases, on both passes: sending a clear does not
        // make this computer the driver.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(h.rail_pass().status.remediation, "Controlled by B's PC");
        EXPECT_EQ(h.ops->clears, c.clears);
        EXPECT_EQ(h.rail->phone->marked(), c.still_due);
        EXPECT_TRUE(h.ops->set_locations.empty()) << "a yielding computer sends no set";
    }
}

// Another computer now drives the phone: the location it shows is that
// computer's, so the clear this one owed for an earlier run is dropped, and
// neither the pass nor a later clear of the rail takes it away.
TEST(ReconcilePass, APhoneAnotherComputerDrivesNowIsNotOursToClear) {
    PassHarness h;
    h.bundle = h.ops->bundle_id;
    state::DesiredState wanted = desired_at(5, 6);
    wanted.owner_id = "computer-b";
    h.ops->put_file("desired.json", state::write_desired_state_json(wanted));
    state::StatusReport driving;
    driving.session = state::SessionState::Spoofing;
    driving.updated_at = platform::unix_seconds_at(h.clock.wall_now());
    h.ops->put_file("controllers/computer-b.json",
                    state::write_controller_report_json(state::make_controller_report("computer-b", "B's PC", driving)));
    h.rail->phone->mark("an earlier run left one", true);
    h.ops->expect_earlier_location();
    // One pass is enough to settle the mark, as the driver's report is fresh and says that it
    // shows a location.
    const auto result = h.rail_pass();
    EXPECT_EQ(result.status.remediation, "Controlled by B's PC");
    EXPECT_FALSE(h.rail->phone->marked());
    // The device's expectation has to go with the mark. If it stayed, a later clear of this rail
    // could take away the location the other computer is showing.
    EXPECT_FALSE(h.ops->expects_earlier) << "the rail's own clears must not reach the device for the earlier run";
    EXPECT_EQ(h.ops->clears, 0);
    EXPECT_TRUE(h.ops->set_locations.empty());
}

// The app removed from the phone while its location is held: nobody can
// turn the location off there any more, so the agent lets go of it and says
// the app is needed. Any other failure of the read keeps the cached wish.
TEST(ReconcilePass, TheAppRemovedWhileItsLocationIsHeldLetsGoOfIt) {
    // Each case holds (5, 6) first and then makes the app's read fail; the kind of failure decides
    // whether the location stays.
    struct Case {
        const char* name;
        state::ControllerError fails;
        bool held;
    };
    const std::vector<Case> cases = {
        {"the app is not on the phone", app_not_installed(), false},
        {"the app's files time out", state::ControllerError::timeout(), true},
        {"the app's read fails otherwise", state::ControllerError::io("broken pipe"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PassHarness h;
        h.bundle = h.ops->bundle_id;
        state::DesiredState wanted = desired_at(5, 6);
        wanted.provenance = state::Provenance::FromApp;
        h.ops->put_file("desired.json", state::write_desired_state_json(wanted));
        // Run with rail_pass() so that the desired state is cached. The two failures that keep the
        // location rely on that copy afterwards.
        ASSERT_EQ(h.rail_pass().status.session, state::SessionState::Spoofing);
        h.ops->fail_read_file = c.fails;
        const auto result = h.rail_pass();
        EXPECT_EQ(result.status.session, c.held ? state::SessionState::Spoofing : state::SessionState::Idle);
        // A location that stays costs no clear; one that is let go costs a single clear.
        EXPECT_EQ(h.ops->clears, c.held ? 0 : 1);
        // The flag is tied to the missing app alone, so a timeout or a broken pipe must leave it
        // false.
        EXPECT_EQ(result.status.companion_app_missing, !c.held);
        if (!c.held) {
            EXPECT_EQ(result.status.remediation, state::kRemediationCompanionAppMissing);
            EXPECT_EQ(result.status.cause, state::StatusCause::AppMissing);
            // And it stays so on the passes after.
            const auto again = h.rail_pass();
            EXPECT_EQ(again.status.session, state::SessionState::Idle);
            EXPECT_EQ(again.status.remediation, state::kRemediationCompanionAppMissing);
            // The read still fails with the app missing on this pass, but nothing is held any
            // more, so no second clear is sent.
            EXPECT_EQ(h.ops->clears, 1);
        }
    }
}

}  // namespace
