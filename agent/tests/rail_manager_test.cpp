/*
 * Tests how a rail manager makes, rebuilds and retires rails from a plan, how it starts, times and
 * applies their passes, and how held locations are cleared at teardown and shutdown. Harness gives
 * the manager a controller factory and a pass runner; a pass records its input and returns a
 * scripted result, which takes effect once apply_ready has taken it from the manager's queue.
 * Backoff, cache ages and retention follow a manual clock, while holds and the shutdown grace take
 * real time on the io_context. That context must be restarted before it is run again.
 */
#include "veltrani/agent/rails/rail_manager.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "fake_device_ops.hpp"
#include "rail_test_support.hpp"
#include "veltrani/agent/run_loop.hpp"
#include "veltrani/testing/log_capture.hpp"
#include "veltrani/testing/manual_clock.hpp"
#include "veltrani/testing/run.hpp"

namespace {

using namespace std::chrono_literals;
using namespace veltrani;
namespace vt = veltrani::testing;
using namespace veltrani::agent;
using agent_test::FakeDeviceOps;

// One pass as the runner saw it.
struct SeenPass {
    std::string udid;
    // Manual clock time, so a test can compare it exactly with the moment it started from.
    std::chrono::steady_clock::time_point at;
    // What the manager handed to the pass, which is empty when it had no decision young enough to
    // reuse.
    std::optional<OwnershipDecision> cached_ownership;
};

// Finish returns the scripted result. Hang waits on a one-hour real timer, so within a test only
// an abort ends it. Throw lets an exception leave the pass, which the manager then sees as a
// failed join.
enum class PassMode { Finish, Hang, Throw };

// A rail manager on one io_context with a manual clock, scripted passes and
// one FakeDeviceOps per controller made.
struct Harness {
    asio::io_context ctx;
    vt::ManualClock mclock;
    std::vector<ControllerSpec> specs;
    std::vector<std::shared_ptr<FakeDeviceOps>> made;
    // Guards seen and nothing else. The scripted fields below are read by passes without it, so
    // set them while no pass runs on another thread.
    std::mutex seen_mutex;
    std::vector<SeenPass> seen;
    PassMode mode = PassMode::Finish;
    std::deque<PublishOutcome> publishes;  // front first; ok when empty
    state::SessionState session = state::SessionState::Idle;
    bool connected = true;
    std::optional<OwnershipDecision> decide;  // handed back as ownership_to_cache
    // Called on the pass's own thread, after the pass is recorded and before mode is read, so the
    // hook can still choose how this very pass ends.
    std::function<void(RailPassInput&)> on_pass;
    std::function<void(state::StatusReport&)> shape_status;  // the pass's status, beyond the fields above
    // Declared last, so it is built after and destroyed before the context, clock and lists that
    // its callbacks reach through the harness.
    RailManager manager;

    // The small hold settings let a test see a hold repeat its set within 60ms of real time. The
    // clock pointer is built with an empty owner, so it refers to mclock without ever deleting it;
    // the harness has to outlive its users.
    explicit Harness(async::Placement place = {})
        : manager(core::HoldSettings{20ms, 1ms, 0},
                  RailManagerDeps{ctx.get_executor(), std::shared_ptr<const platform::Clock>(std::shared_ptr<void>{}, &mclock),
                                  [this](const ControllerSpec& spec) {
                                      // Spec and fake are appended together, so specs[i] and
                                      // made[i] describe the same controller. A rebuild appends a
                                      // new pair and leaves the old one in place, which lets tests
                                      // still inspect the replaced controller.
                                      specs.push_back(spec);
                                      made.push_back(std::make_shared<FakeDeviceOps>());
                                      return made.back();
                                  },
                                  [this](RailPassInput input) { return pass(std::move(input)); }, std::move(place)}) {}

    // Plays one pass. The input is taken by value, so the coroutine frame keeps the controller and
    // rail context it refers to alive while the pass hangs.
    asio::awaitable<RailPassResult> pass(RailPassInput input) {
        {
            // The inner block ends the lock before the hook runs and before the first co_await, so
            // no suspended pass holds it.
            std::lock_guard guard(seen_mutex);  // passes placed on other threads
            seen.push_back(SeenPass{input.udid, mclock.steady_now(), input.cached_ownership});
        }
        if (on_pass) on_pass(input);
        if (mode == PassMode::Hang) {
            asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
            co_await forever.async_wait(asio::use_awaitable);
        }
        if (mode == PassMode::Throw) throw std::runtime_error("boom");
        PublishOutcome publish{};
        // One queue serves all rails: each pass that gets this far takes the next outcome,
        // whichever rail it belongs to. Passes that hang or throw take none.
        if (!publishes.empty()) {
            publish = publishes.front();
            publishes.pop_front();
        }
        state::StatusReport status;
        status.connected = connected;
        status.session = session;
        // Runs last, so a test can override connected and session as well as fill in the rest.
        if (shape_status) shape_status(status);
        co_return RailPassResult{input.cached_desired, status, publish, input.udid, decide};
    }

    void settle() {
        // A context that ran out of work stays stopped, and poll would then return at once without
        // running anything. Poll runs what is ready and does not wait, so a hung pass cannot block
        // the test.
        ctx.restart();
        ctx.poll();
    }
    void apply_ready() {
        // Settling first lets passes finish and queue their results; the loop then drains them.
        // Without this step a finished pass still occupies its slot in the manager.
        settle();
        while (auto outcome = manager.passes().try_next()) manager.apply_pass_result(std::move(*outcome));
    }
    // The run loop's order, with every pass that can end ending at once.
    void tick(const std::vector<std::string>& visible, bool enumeration_ok = true) {
        manager.update_reconnect_backoff(visible, enumeration_ok);
        // Takes in passes that ended since the last tick, so that their rails are free to be
        // driven below. The second call, after the drive, applies new passes that end at once,
        // which is why tests can check a rail right after one tick.
        apply_ready();
        manager.recover_orphaned_slots();
        // Comes before the drive, so it looks at passes from earlier ticks and not at those about
        // to start.
        manager.report_overrunning_passes();
        manager.drive_due_rails(std::nullopt, "/nonexistent", "me", "This PC");
        apply_ready();
    }
    void sync(RailPlan plan, EndpointMap endpoints = {}) {
        // The fixed /data root is what the expected pairing file path is built from. The list of
        // retired rails is dropped here; a test that needs it calls the manager directly.
        manager.sync_rails(plan, endpoints, SyncContext{std::nullopt, "/data"});
    }
    std::size_t passes_of(std::string_view udid) const {
        // Reads seen without its lock, so use it where passes run on the test's own thread.
        return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const SeenPass& p) { return p.udid == udid; }));
    }
};

// Compares the whole message. Use find_logged where the end of the text varies, such as an
// appended error.
std::size_t count_logged(vt::LogCapture& logs, std::string_view message) {
    std::size_t n = 0;
    for (const auto& e : logs.sink().events())
        if (e.message == message) ++n;
    return n;
}

// Returns a copy of the first match in log order, so a later line with the same prefix goes
// unnoticed.
std::optional<log::Event> find_logged(vt::LogCapture& logs, std::string_view prefix) {
    for (const auto& e : logs.sink().events())
        if (e.message.rfind(prefix, 0) == 0) return e;
    return std::nullopt;
}

std::string field(const log::Event& e, std::string_view name) {
    for (const auto& f : e.fields)
        if (f.name == name) return f.value;
    // A missing field gives a readable mismatch in the test output and cannot be confused with a
    // field that is present but empty.
    return "<none>";
}

// Accepts IPv4 and IPv6 text; make_address throws on anything malformed, which fails the test at
// once.
RailEndpoint endpoint(const char* ip, std::uint16_t port) { return RailEndpoint{asio::ip::make_address(ip), port}; }

TEST(RailSync, EmptyPlanLeavesEverythingEmpty) {
    Harness h;
    auto retired = h.manager.sync_rails({}, {}, {});
    EXPECT_TRUE(retired.empty());
    EXPECT_TRUE(h.manager.rails().empty());
    EXPECT_TRUE(h.manager.retired().empty());
}

TEST(RailSync, LinkChangeRebuildsOnceAndCarriesTheRailsMemory) {
    vt::LogCapture logs;
    Harness h;
    const std::string udid = "00008110-000A1B2C3D4E5F60";
    h.sync({{{udid, RailLink::UsbCable}}, {}});
    // Gives the rail something to remember before it is rebuilt: a cached decision and, through
    // the three timeouts, a failure count of 3 with its error.
    h.decide = OwnershipDecision{"Other PC", false};
    h.publishes = {err(state::ControllerError::timeout()), err(state::ControllerError::timeout()),
                   err(state::ControllerError::timeout())};
    for (int i = 0; i < 3; ++i) h.tick({udid});
    // A copy, because the sync below replaces the rail's contents and a reference would compare
    // the new values with themselves.
    const Rail before = h.manager.rails().at(udid);
    ASSERT_TRUE(before.publish_error);
    ASSERT_TRUE(before.ownership);

    h.sync({{{udid, RailLink::WirelessTunnel}}, {}}, {{udid, endpoint("192.168.1.20", 49152)}});
    // The same plan and endpoint again must change nothing, hence one rebuild line and two
    // controllers in total, one for the cable and one for wireless.
    h.sync({{{udid, RailLink::WirelessTunnel}}, {}}, {{udid, endpoint("192.168.1.20", 49152)}});
    EXPECT_EQ(count_logged(logs, "rail rebuilt (transport or endpoint changed)"), 1u);
    const Rail& after = h.manager.rails().at(udid);
    EXPECT_EQ(after.link, RailLink::WirelessTunnel);
    EXPECT_EQ(after.cached_desired, before.cached_desired);
    EXPECT_EQ(after.last_status, before.last_status);
    EXPECT_EQ(after.publish_error, before.publish_error);
    EXPECT_EQ(after.publish_failures, 3u);
    // The decision is not carried over although the old rail had one, whereas the publish error
    // and its count of 3 are.
    EXPECT_FALSE(after.ownership);
    EXPECT_EQ(after.backoff_steps, 0u);
    EXPECT_NE(after.ops, before.ops);
    // The wireless controller is told where the device and its credential are.
    ASSERT_EQ(h.specs.size(), 2u);
    ASSERT_TRUE(h.specs[1].wifi);
    EXPECT_EQ(h.specs[1].wifi->address, asio::ip::make_address("192.168.1.20"));
    EXPECT_EQ(h.specs[1].wifi->port, 49152);
    EXPECT_EQ(h.specs[1].wifi->pairing_file, std::filesystem::path("/data/devices") / udid / "rp-pairing.plist");
}

// Each rail keeps to the thread it was placed on: every pass of it runs
// there, a rebuilt rail stays beside the sessions it replaces, and rails
// placed apart run apart.
TEST(RailSync, EachRailsPassesRunOnTheThreadItWasPlacedOn) {
    async::ThreadRuntime runtime(3);
    Harness h(runtime.placement());
    std::mutex mutex;
    std::map<std::string, std::set<std::thread::id>> threads;
    h.on_pass = [&](RailPassInput& input) {
        std::lock_guard guard(mutex);
        threads[input.udid].insert(std::this_thread::get_id());
    };
    auto passes_seen = [&] {
        std::lock_guard guard(h.seen_mutex);
        return h.seen.size();
    };
    // A tick whose passes run on the runtime's threads: waits for them.
    auto tick = [&](const std::vector<std::string>& visible) {
        // Taken before the drive, so the loop can tell the passes of this tick from earlier ones.
        const std::size_t before = passes_seen();
        h.manager.update_reconnect_backoff(visible, true);
        h.apply_ready();
        h.manager.drive_due_rails(std::nullopt, "/nonexistent", "me", "This PC");
        // Waits until each visible rail has a new pass recorded and the manager holds no pass any
        // more. Both are needed, as a pass is recorded before it ends. The limit of 500 rounds of
        // 2ms gives up after about a second instead of hanging the test.
        for (int i = 0; i < 500 && (passes_seen() < before + visible.size() || h.manager.passes().size() > 0); ++i) {
            std::this_thread::sleep_for(2ms);
            // Results are applied on the test's thread, although the passes themselves ran
            // elsewhere.
            h.apply_ready();
        }
    };
    h.sync({{{"a", RailLink::UsbCable}, {"b", RailLink::UsbCable}}, {}});
    for (int i = 0; i < 3; ++i) tick({"a", "b"});
    h.sync({{{"a", RailLink::WirelessTunnel}, {"b", RailLink::UsbCable}}, {}}, {{"a", endpoint("192.168.1.20", 49152)}});
    for (int i = 0; i < 3; ++i) tick({"a", "b"});

    std::lock_guard guard(mutex);
    // Two rails with three ticks before the rebuild and three after it make 12 passes.
    ASSERT_EQ(h.seen.size(), 12u);
    // One thread id over all six passes of a, three of them on the rebuilt wireless rail, shows
    // that the rebuild kept the thread.
    ASSERT_EQ(threads["a"].size(), 1u) << "rail a went on on another thread";
    ASSERT_EQ(threads["b"].size(), 1u) << "rail b went on on another thread";
    EXPECT_NE(*threads["a"].begin(), *threads["b"].begin());
    EXPECT_NE(*threads["a"].begin(), std::this_thread::get_id());
}

TEST(RailSync, EndpointChangesRebuildOnlyWirelessRails) {
    vt::LogCapture logs;
    Harness h;
    h.sync({{{"wifi", RailLink::WirelessTunnel}, {"usb", RailLink::UsbCable}}, {}},
           {{"wifi", endpoint("192.168.1.20", 49152)}, {"usb", endpoint("192.168.1.30", 1)}});
    EXPECT_FALSE(h.specs[1].wifi);  // a cabled rail ignores the endpoint map
    h.sync({{{"wifi", RailLink::WirelessTunnel}, {"usb", RailLink::UsbCable}}, {}},
           {{"wifi", endpoint("192.168.1.21", 49152)}, {"usb", endpoint("192.168.1.31", 2)}});
    h.sync({{{"wifi", RailLink::WirelessTunnel}, {"usb", RailLink::UsbCable}}, {}},
           {{"wifi", endpoint("192.168.1.21", 49152)}});
    // Two controllers from the first sync and one for the new wireless address make three. The
    // cabled rail's changed and then missing endpoint adds none, nor does the third sync, which
    // repeats the wireless address.
    EXPECT_EQ(h.specs.size(), 3u);
    EXPECT_EQ(count_logged(logs, "rail rebuilt (transport or endpoint changed)"), 1u);
    EXPECT_EQ(h.manager.rails().at("wifi").endpoint, endpoint("192.168.1.21", 49152));
}

TEST(RailSync, WirelessRailWithoutEndpointWarnsOnceAndUsesUsbmux) {
    vt::LogCapture logs;
    Harness h;
    // Three equal syncs show that the missing endpoint is warned about once, and that it does not
    // count as a change that would rebuild the rail each time.
    for (int i = 0; i < 3; ++i) h.sync({{{"wifi", RailLink::WirelessTunnel}}, {}});
    EXPECT_EQ(count_logged(logs, "wireless rail has no endpoint; using usbmux"), 1u);
    ASSERT_EQ(h.specs.size(), 1u);
    EXPECT_FALSE(h.specs[0].wifi);
    // An endpoint showing up later rebuilds the rail onto it.
    h.sync({{{"wifi", RailLink::WirelessTunnel}}, {}}, {{"wifi", endpoint("fe80::1", 5)}});
    ASSERT_EQ(h.specs.size(), 2u);
    EXPECT_TRUE(h.specs[1].wifi);
}

TEST(RailSync, RetiredRailsLeaveTheirMemoryForFiveMinutes) {
    Harness h;
    h.sync({{{"a", RailLink::UsbCable}}, {}});
    h.publishes = {err(state::ControllerError::io("x"))};
    // One failed publish leaves a count of 1 and a status, the two marks by which the test
    // recognises carried memory.
    h.tick({"a"});
    ASSERT_EQ(h.manager.rails().at("a").publish_failures, 1u);

    h.sync({{}, {"a"}});
    EXPECT_TRUE(h.manager.rails().empty());
    // One second short of five minutes, so the rail admitted again gets its count back. At exactly
    // 300s, below, the memory is already gone and the count starts from 0.
    h.mclock.advance(299s);
    h.sync({{{"a", RailLink::UsbCable}}, {}});
    EXPECT_EQ(h.manager.rails().at("a").publish_failures, 1u);
    ASSERT_TRUE(h.manager.rails().at("a").last_status);

    h.sync({{}, {"a"}});
    h.mclock.advance(300s);
    h.sync({{{"a", RailLink::UsbCable}}, {}});
    EXPECT_EQ(h.manager.rails().at("a").publish_failures, 0u);
    EXPECT_FALSE(h.manager.rails().at("a").last_status);
}

TEST(RailSync, RetireListsAddressesAndAbortsRunningPasses) {
    vt::LogCapture logs;
    Harness h;
    h.sync({{{"usb", RailLink::UsbCable}, {"wifi", RailLink::WirelessTunnel}}, {}},
           {{"wifi", endpoint("192.168.1.20", 49152)}});
    h.mode = PassMode::Hang;
    // Driven directly and not through tick, so that nothing but the start of the two hanging
    // passes happens before the retire.
    h.manager.drive_due_rails(std::nullopt, "/d", "me", "PC");
    h.settle();
    ASSERT_EQ(h.manager.in_flight().size(), 2u);

    auto retired = h.manager.sync_rails({{}, {"wifi", "ghost", "usb"}}, {}, {});
    // The list follows the order of the plan's retire list, not the order in which rails were
    // made, and leaves out ghost, which has no rail. A cabled rail is listed without an address.
    ASSERT_EQ(retired.size(), 2u);
    EXPECT_EQ(retired[0].first, "wifi");
    EXPECT_EQ(retired[0].second, asio::ip::make_address("192.168.1.20"));
    EXPECT_EQ(retired[1].first, "usb");
    EXPECT_FALSE(retired[1].second);
    EXPECT_EQ(count_logged(logs, "rail retired"), 2u);
    EXPECT_EQ(count_logged(logs, "cancelled the retired rail's pass so a replacement can be driven at once"), 2u);
    // The slots are free as soon as the sync returns, before the aborted passes have been
    // collected. A replacement rail could otherwise not be driven until they had ended.
    EXPECT_TRUE(h.manager.in_flight().empty());
    // The aborted passes end quietly and change nothing.
    h.apply_ready();
    EXPECT_TRUE(h.manager.passes().empty());
    EXPECT_FALSE(find_logged(logs, "a rail pass failed to join"));
}

TEST(RailPasses, ReconnectBackoffFollowsTheDoublingSequence) {
    vt::LogCapture logs;
    Harness h;
    const auto start = h.mclock.steady_now();
    h.sync({{{"a", RailLink::UsbCable}}, {}});
    // Ticks at every second from 0 to 100 with nothing visible. The passes still report a
    // connected device, so it is the listing, not the pass's status, that drives the backoff.
    for (int t = 0; t <= 100; ++t) {
        h.tick({});
        h.mclock.advance(1s);
    }
    std::vector<long> at;
    for (const auto& p : h.seen) at.push_back(std::chrono::duration_cast<std::chrono::seconds>(p.at - start).count());
    // The gaps are 2, 4, 8, 16, 30 and 30 seconds: doubling up to a cap of 30. The next pass would
    // fall at 120, past the end of the loop.
    EXPECT_EQ(at, (std::vector<long>{0, 2, 6, 14, 30, 60, 90}));
    // While waiting the rail still reports the device as unreachable.
    ASSERT_TRUE(h.manager.rails().at("a").last_status);
    EXPECT_EQ(h.manager.rails().at("a").last_status->remediation, state::kRemediationLookingForIphone);

    h.tick({"a"});
    h.tick({"a"});
    EXPECT_EQ(count_logged(logs, "device visible again \u2014 reconnect backoff cleared"), 1u);
    // Seven passes ran while the device was away, and each raised the backoff by one step.
    EXPECT_EQ(field(*find_logged(logs, "device visible again"), "after"), "7");
    // The 7 earlier passes plus one for each of the last two ticks. The backoff is cleared before
    // the drive, so the tick that sees the device again already runs a pass.
    EXPECT_EQ(h.passes_of("a"), 9u);
}

// Between two looks at a phone that is away, its status carries the last
// look's advice and error, and the cause that goes with them: the front ends
// read the cause first, so a cause of its own would flip the line each tick.
TEST(RailPasses, AnAwayPhonesStatusKeepsTheCauseOfTheAdviceItCarries) {
    Harness h;
    h.connected = false;
    h.shape_status = [](state::StatusReport& r) {
        r.remediation = std::string(state::kRemediationTapTrust);
        r.error = "device is not trusted";
        r.cause = state::StatusCause::Untrusted;
    };
    h.sync({{{"a", RailLink::UsbCable}}, {}});
    // A set keeps distinct pairs, so a single tick with another advice or cause would add a second
    // element and fail the comparison.
    std::set<std::pair<std::string, std::optional<state::StatusCause>>> seen;
    for (int t = 0; t < 8; ++t) {
        h.tick({});
        const auto& last = h.manager.rails().at("a").last_status;
        ASSERT_TRUE(last);
        seen.emplace(last->remediation, last->cause);
        h.mclock.advance(1s);
    }
    // Makes sure the eight ticks covered both real looks and waits between them. By the doubling
    // sequence, looks fall at 0, 2 and 6 seconds.
    ASSERT_GE(h.passes_of("a"), 2u);
    EXPECT_EQ(seen, (std::set<std::pair<std::string, std::optional<state::StatusCause>>>{
                        {std::string(state::kRemediationTapTrust), state::StatusCause::Untrusted}}));
}

TEST(RailPasses, AFailedListingDrivesEveryIdleRail) {
    Harness h;
    h.sync({{{"a", RailLink::UsbCable}, {"b", RailLink::UsbCable}}, {}});
    h.tick({});  // first pass, then both back off
    h.mclock.advance(1s);
    // One second in, both rails still wait out their first gap of two seconds, so the number of
    // passes stays at 2.
    h.tick({});
    EXPECT_EQ(h.seen.size(), 2u);
    // No time has passed since the last tick, so the failed listing alone makes the difference: an
    // empty list that could not be read does not hold a rail back, and 2 passes become 4.
    h.tick({}, false);
    EXPECT_EQ(h.seen.size(), 4u);
}

TEST(RailPasses, PublishFailuresAreCountedAndTheThirdMarksTheStatusStale) {
    const auto fail = [](std::string text) { return PublishOutcome(err(state::ControllerError::io(std::move(text)))); };
    // Ends in e3 because the warning is written at the third failure in a row, with that failure's
    // error.
    const std::string stale =
        "cannot publish status to the app on the device; its copy is now stale, so the app will report waiting for "
        "this computer: device I/O error: e3";
    struct Logged {
        log::Level level;
        std::string message;
        std::string count;  // `attempt` or `failures`
        bool operator==(const Logged&) const = default;
    };
    // One run of publish outcomes, one for each tick, with the log lines and the error it has to
    // leave behind. An empty final_error means that publishing works again at the end.
    struct Case {
        const char* name;
        std::vector<PublishOutcome> outcomes;
        std::vector<Logged> logged;
        std::optional<std::string> final_error;
    };
    const std::vector<Case> cases = {
        {"recovering before the third",
         {PublishOutcome{}, fail("e1"), fail("e2"), PublishOutcome{}},
         {{log::Level::Debug, "status publish to the device failed: device I/O error: e1", "1"},
          {log::Level::Debug, "status publish to the device failed: device I/O error: e2", "2"}},
         std::nullopt},
        {"five in a row",
         {fail("e1"), fail("e2"), fail("e3"), fail("e4"), fail("e5")},
         {{log::Level::Debug, "status publish to the device failed: device I/O error: e1", "1"},
          {log::Level::Debug, "status publish to the device failed: device I/O error: e2", "2"},
          {log::Level::Warn, stale, "3"}},
         "device I/O error: e5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vt::LogCapture logs;
        Harness h;
        h.sync({{{"a", RailLink::UsbCable}}, {}});
        h.publishes.assign(c.outcomes.begin(), c.outcomes.end());
        for (std::size_t i = 0; i < c.outcomes.size(); ++i) h.tick({"a"});
        std::vector<Logged> logged;
        for (const auto& e : logs.sink().events()) {
            // The filter would also let the recovery line through, so the first case shows that
            // recovering after just two failures is not logged.
            if (e.message.find("publish") == std::string::npos) continue;
            // The warning carries its count in another field than the debug lines do, so the field
            // is chosen by level.
            logged.push_back({e.level, e.message, field(e, e.level == log::Level::Warn ? "failures" : "attempt")});
        }
        // In the second case e4 and e5 leave no line: after the warning, further failures are
        // counted silently.
        EXPECT_EQ(logged, c.logged);
        // The rail keeps the latest error, e5, and not the e3 that was logged with the warning.
        EXPECT_EQ(h.manager.rails().at("a").publish_error, c.final_error);
        EXPECT_EQ(h.manager.find_publish_error("a").has_value(), c.final_error.has_value());
        if (c.final_error) {
            // The scripted outcomes are used up, so this pass publishes successfully. It ends a
            // run of 5 failures, which the log line reports and the rail's count then drops to 0.
            h.tick({"a"});
            auto recovered = find_logged(logs, "status publishing to the device recovered");
            ASSERT_TRUE(recovered);
            EXPECT_EQ(recovered->level, log::Level::Info);
            EXPECT_EQ(field(*recovered, "after"), "5");
            EXPECT_FALSE(h.manager.find_publish_error("a"));
            EXPECT_EQ(h.manager.rails().at("a").publish_failures, 0u);
        }
    }
}

TEST(RailPasses, AnOverrunningPassIsReportedAndBlocksOnlyItsRail) {
    vt::LogCapture logs;
    Harness h;
    h.sync({{{"slow", RailLink::UsbCable}, {"fast", RailLink::UsbCable}}, {}});
    // The hook sets the mode for its own pass just before the pass reads it, so one rail hangs
    // while the other finishes in the same tick.
    h.on_pass = [&h](RailPassInput& in) { h.mode = in.udid == "slow" ? PassMode::Hang : PassMode::Finish; };
    h.tick({"slow", "fast"});
    h.mclock.advance(5s);
    h.tick({"slow", "fast"});
    h.mclock.advance(1s);
    h.tick({"slow", "fast"});
    // The hung pass keeps its slot, so slow is not driven again in ticks two and three, while fast
    // gets a pass in all three.
    EXPECT_EQ(h.passes_of("slow"), 1u);
    EXPECT_EQ(h.passes_of("fast"), 3u);
    EXPECT_EQ(count_logged(logs, "rail pass overran its tick \u2014 it keeps running and the other rails carry on without it"),
              1u);
    auto still = find_logged(logs, "rail pass still running");
    ASSERT_TRUE(still);
    // The second tick, at 5s, writes the overrun line; the third, at 6s, says it is still running.
    // That is 2 ticks overrun and 5s + 1s = 6000ms.
    EXPECT_EQ(field(*still, "ticks"), "2");
    EXPECT_EQ(field(*still, "running_for_ms"), "6000");
}

TEST(RailPasses, APassThatDiesFreesItsRailAtOnce) {
    vt::LogCapture logs;
    Harness h;
    h.sync({{{"a", RailLink::UsbCable}}, {}});
    h.mode = PassMode::Throw;
    h.tick({"a"});
    auto warned = find_logged(logs, "a rail pass failed to join: ");
    ASSERT_TRUE(warned);
    EXPECT_NE(warned->message.find("boom"), std::string::npos);
    // The failure is collected by the same tick that started the pass and frees the slot there, so
    // the next tick can drive the rail with no wait.
    EXPECT_TRUE(h.manager.in_flight().empty());
    h.mode = PassMode::Finish;
    h.tick({"a"});
    EXPECT_EQ(h.passes_of("a"), 2u);
    ASSERT_TRUE(h.manager.rails().at("a").last_status);
}

TEST(RailPasses, OrphanedSlotsAreRecoveredOnceNoPassRuns) {
    vt::LogCapture logs;
    Harness h;
    h.sync({{{"a", RailLink::UsbCable}, {"b", RailLink::UsbCable}}, {}});
    h.mode = PassMode::Hang;
    h.tick({"a", "b"});
    // A task-set failure that names no rail leaves the slots to the backstop,
    // which waits until no pass runs at all.
    h.manager.apply_pass_result(err(async::JoinError::panicked("lost")));
    EXPECT_EQ(count_logged(logs, "a rail pass failed to join: task panicked: lost"), 1u);
    // Ends the pass through its handle but leaves its entry in in_flight, which is how a lost pass
    // looks to the manager.
    h.manager.in_flight().at("a").abort_handle.abort();
    h.apply_ready();
    h.manager.recover_orphaned_slots();
    // The pass of b still runs, so recovery must not touch either slot yet, even though a's pass
    // has already ended.
    EXPECT_EQ(h.manager.in_flight().size(), 2u);
    EXPECT_FALSE(find_logged(logs, "recovered in-flight slots"));

    h.manager.in_flight().at("b").abort_handle.abort();
    h.apply_ready();
    h.mode = PassMode::Finish;
    // Tick recovers slots before it drives, so both rails are freed and started again within this
    // one call. With the hung pass, that makes 2 passes for each.
    h.tick({"a", "b"});
    auto recovered = find_logged(logs, "recovered in-flight slots with no running pass (a pass panicked)");
    ASSERT_TRUE(recovered);
    EXPECT_EQ(field(*recovered, "lost"), "2");
    EXPECT_EQ(h.passes_of("a"), 2u);
    EXPECT_EQ(h.passes_of("b"), 2u);
}

TEST(RailPasses, OwnershipIsReusedForUnderFiveSeconds) {
    Harness h;
    h.sync({{{"a", RailLink::UsbCable}}, {}});
    h.decide = OwnershipDecision{"B", false};
    h.tick({"a"});
    // Later passes bring no decision of their own, so the age is counted from the first one.
    h.decide.reset();
    h.mclock.advance(4900ms);
    h.tick({"a"});
    // Now exactly 5s after the decision, which is already too old; at 4.9s it was still handed to
    // the pass.
    h.mclock.advance(100ms);
    h.tick({"a"});
    ASSERT_EQ(h.seen.size(), 3u);
    EXPECT_FALSE(h.seen[0].cached_ownership);
    EXPECT_EQ(h.seen[1].cached_ownership, (OwnershipDecision{"B", false}));
    EXPECT_FALSE(h.seen[2].cached_ownership);
}

TEST(RailPasses, SessionChangesAreLoggedOnce) {
    vt::LogCapture logs;
    Harness h;
    h.sync({{{"a", RailLink::UsbCable}}, {}});
    h.tick({"a"});
    h.session = state::SessionState::Spoofing;
    h.tick({"a"});
    h.tick({"a"});
    std::vector<std::string> sessions;
    for (const auto& e : logs.sink().events())
        if (e.message == "rail reconciled") sessions.push_back(field(e, "session"));
    // Three passes give two lines. The first pass is logged as there was no session state before
    // it, the second for the change, and the third repeats Spoofing in silence.
    EXPECT_EQ(sessions, (std::vector<std::string>{"Idle", "Spoofing"}));
    EXPECT_TRUE(h.manager.rails().at("a").was_spoofing);
}

TEST(RailPasses, ResultsOfRemovedOrReplacedRailsChangeNothing) {
    Harness h;
    h.sync({{{"a", RailLink::UsbCable}}, {}});
    h.manager.drive_due_rails(std::nullopt, "/d", "me", "PC");
    h.settle();  // finished, not yet applied
    // The result is waiting in the queue when its rail goes. Applying it must neither fail nor
    // bring the rail back.
    h.manager.remove_rail("a");
    h.apply_ready();
    EXPECT_TRUE(h.manager.rails().empty());

    // A pass that finished just before its rail was retired: its result is
    // not applied to the rail admitted again, nor does it free the new slot.
    h.sync({{{"b", RailLink::UsbCable}}, {}});
    h.manager.drive_due_rails(std::nullopt, "/d", "me", "PC");
    h.settle();
    h.sync({{}, {"b"}});
    h.sync({{{"b", RailLink::UsbCable}}, {}});
    // The new pass has to stay in its slot: should the old result wrongly free it, the count below
    // would be 0 and not 1.
    h.mode = PassMode::Hang;
    h.manager.drive_due_rails(std::nullopt, "/d", "me", "PC");
    h.apply_ready();
    EXPECT_EQ(h.manager.in_flight().size(), 1u);
    // Still empty, because the old result was dropped and the new pass has not ended.
    EXPECT_FALSE(h.manager.rails().at("b").last_status);
}

TEST(RailPasses, AbandoningWaitsForEveryPass) {
    vt::LogCapture logs;
    Harness h;
    h.sync({{{"a", RailLink::UsbCable}, {"b", RailLink::UsbCable}}, {}});
    h.mode = PassMode::Hang;
    h.manager.drive_due_rails(std::nullopt, "/d", "me", "PC");
    h.settle();
    // Completes once the aborted passes have ended, so the queue and the slots are both empty when
    // it returns and no pass can act on a device afterwards.
    vt::run(h.ctx, h.manager.abandon_passes());
    EXPECT_TRUE(h.manager.passes().empty());
    EXPECT_TRUE(h.manager.in_flight().empty());
    auto e = find_logged(logs, "abandoned in-flight reconcile passes so the shutdown clear is the last word");
    ASSERT_TRUE(e);
    EXPECT_EQ(field(*e, "outstanding"), "2");
}

// A pass that makes the device hold one coordinate through the rail's session.
asio::awaitable<RailPassResult> holding_pass(RailPassInput input) {
    // Applying the coordinate starts a hold in the rail's session that goes on sending it after
    // this pass has ended. The tests count those repeats as "set " calls.
    auto r = co_await core::apply_desired_location(input.rail_context->session, *input.ops, core::Coordinate{1.5, 2.5});
    state::StatusReport status;
    status.session = session_state_of(*input.rail_context);
    (void)r;
    co_return RailPassResult{input.cached_desired, status, PublishOutcome{}, input.udid, std::nullopt};
}

// Starts a holding pass on the rail `udid` that the harness already made.
void start_hold(Harness* h, const std::string& udid) {
    // Uses the controller and context of the manager's own rail, so the hold belongs to the
    // session that the manager tears down later. The pass bypasses the manager: it takes no slot
    // and its result is not applied. The rail must exist, or at throws.
    RailPassInput input;
    input.udid = udid;
    input.ops = h->manager.rails().at(udid).ops;
    input.rail_context = h->manager.rails().at(udid).rail_context;
    rail_test::run_beside(h->ctx, holding_pass(std::move(input)));
}

TEST(RailTeardownTest, ForgettingStopsTheHoldBeforeTheClear) {
    Harness h;
    h.sync({{{"a", RailLink::UsbCable}}, {}});
    h.on_pass = nullptr;
    auto rail_ops = h.made[0];
    RailPassInput input;
    input.udid = "a";
    input.ops = rail_ops;
    input.rail_context = h.manager.rails().at("a").rail_context;
    rail_test::run_beside(h.ctx, holding_pass(input));
    h.ctx.restart();
    h.ctx.run_for(60ms);  // a few re-applies
    ASSERT_GE(rail_ops->count_calls("set "), 2);

    auto teardown = h.manager.forget_rail("a");
    ASSERT_TRUE(teardown);
    // Lets go of the rail context that the test still shares, leaving the teardown to work on what
    // it was handed.
    input = {};
    auto cleared = rail_test::run_beside(h.ctx, stop_and_clear_rail(std::move(*teardown)));
    EXPECT_TRUE(cleared);
    h.ctx.restart();
    // Long enough for a surviving hold to send another set, which would then be the last call in
    // place of the clear.
    h.ctx.run_for(60ms);
    auto calls = rail_ops->calls;
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "clear");
    EXPECT_EQ(rail_ops->clears, 1);
    EXPECT_TRUE(h.manager.rails().empty());
    // The rail was given up by the first call, so a second one has no teardown to hand out.
    EXPECT_FALSE(h.manager.forget_rail("a"));
}

TEST(RailTeardownTest, ARebuiltRailStopsTheOldHoldBeforeItsFirstPass) {
    Harness h;
    h.sync({{{"a", RailLink::UsbCable}}, {}});
    vt::LogCapture logs;
    // First pass holds a location over the cable.
    h.manager.update_reconnect_backoff({"a"}, true);
    auto usb_ops = h.made[0];
    RailPassInput input;
    input.udid = "a";
    input.ops = usb_ops;
    input.rail_context = h.manager.rails().at("a").rail_context;
    rail_test::run_beside(h.ctx, holding_pass(input));
    input = {};
    ASSERT_EQ(session_state_of(*h.manager.rails().at("a").rail_context), state::SessionState::Spoofing);

    h.sync({{{"a", RailLink::WirelessTunnel}}, {}}, {{"a", endpoint("192.168.1.20", 49152)}});
    std::vector<std::string> old_calls_at_pass;
    // Copies the old controller's calls at the moment the new rail's pass begins. Checking after
    // the tick would not show whether the clear came before the pass or after it.
    h.on_pass = [&](RailPassInput&) { old_calls_at_pass = usb_ops->calls; };
    h.tick({"a"});
    // The holding pass was run beside the manager and is not recorded, so the one pass seen is the
    // rebuilt rail's first.
    ASSERT_EQ(h.seen.size(), 1u);
    ASSERT_FALSE(old_calls_at_pass.empty());
    EXPECT_EQ(old_calls_at_pass.back(), "clear");
    // Counted after the tick; if the old hold were still running, 60ms more would raise the
    // number.
    const int sets = usb_ops->count_calls("set ");
    h.ctx.restart();
    h.ctx.run_for(60ms);
    EXPECT_EQ(usb_ops->count_calls("set "), sets);
    // Only the first pass after the rebuild stops the old session.
    h.tick({"a"});
    EXPECT_EQ(usb_ops->clears, 1);
}

}  // namespace

namespace {

TEST(RailShutdownTest, EveryRailIsClearedLastEvenWhenOneClearFails) {
    vt::LogCapture logs;
    Harness h;
    h.sync({{{"a", RailLink::UsbCable}, {"b", RailLink::UsbCable}, {"c", RailLink::UsbCable}}, {}});
    for (const char* udid : {"a", "b", "c"}) start_hold(&h, udid);
    h.ctx.restart();
    h.ctx.run_for(60ms);  // the holds re-apply
    for (auto& ops : h.made) ASSERT_GE(ops->count_calls("set "), 2);
    // Controllers are made in plan order, so index 1 is b.
    h.made[1]->fail_clear = state::ControllerError::timeout();

    h.mode = PassMode::Hang;
    h.manager.drive_due_rails(std::nullopt, "/d", "me", "PC");
    h.settle();
    // A short grace: the failing clear is tried again until it is spent.
    const auto left = rail_test::run_beside(h.ctx, [](RailManager& m) -> asio::awaitable<ShutdownClears> {
        // Passes go first: one that was still running could set a location again after its device
        // had been cleared.
        co_await m.abandon_passes();
        co_return co_await clear_every_rail(&m, nullptr, 600ms);
    }(h.manager));
    h.ctx.restart();
    h.ctx.run_for(60ms);  // nothing may follow a clear

    for (std::size_t i = 0; i < h.made.size(); ++i) {
        auto& ops = h.made[i];
        ASSERT_FALSE(ops->calls.empty());
        EXPECT_EQ(ops->calls.back(), "clear");
        if (i == 1) EXPECT_GE(ops->count_calls("clear"), 2) << "the failed clear was not tried again";
        else EXPECT_EQ(ops->count_calls("clear"), 1);
    }
    EXPECT_EQ(count_logged(logs, "abandoned in-flight reconcile passes so the shutdown clear is the last word"), 1u);
    auto failed = find_logged(logs, "clear on shutdown failed: ");
    ASSERT_TRUE(failed);
    // Each failed attempt writes one line, so the number of equal lines matches the number of
    // clears tried on b.
    EXPECT_EQ(count_logged(logs, failed->message), static_cast<std::size_t>(h.made[1]->count_calls("clear")));
    ASSERT_EQ(left.uncleared.size(), 1u);
    EXPECT_EQ(left.uncleared[0].udid, "b");
    // The account gives the bare reason, which is the log text without its prefix.
    EXPECT_EQ(left.uncleared[0].why, failed->message.substr(std::string("clear on shutdown failed: ").size()));
    EXPECT_EQ(count_logged(logs, "device left showing its simulated location \u2014 its clear did not reach it"), 1u);
}

}  // namespace

namespace {

// A rail for `udid` on the cable whose session holds a location, long enough
// for the hold to re-apply once.
void hold_on_cable(Harness* h, const std::string& udid) {
    h->sync({{{udid, RailLink::UsbCable}}, {}});
    start_hold(h, udid);
    h->ctx.restart();
    h->ctx.run_for(60ms);
}

// A rail that goes while its session holds a location clears it first, on
// its own; should the shutdown come before that clear has run, the shutdown
// clears it.
TEST(RailRetireClear, ARetiredRailClearsItsDeviceAndNothingFollows) {
    for (const bool shutdown_first : {false, true}) {
        SCOPED_TRACE(shutdown_first ? "shutdown right after the retire" : "retired");
        Harness h;
        hold_on_cable(&h, "a");
        auto& ops = *h.made.at(0);
        ASSERT_GE(ops.count_calls("set "), 2);

        h.sync({{}, {"a"}});
        EXPECT_TRUE(h.manager.rails().empty());
        // Retiring takes the rail out of the manager at once but does not wait for its clear.
        // Until that is collected as settled, the teardown stays listed so that a shutdown can
        // take it over.
        EXPECT_EQ(h.manager.shutdown_teardowns().size(), 1u) << "the retired rail is not settled yet";
        if (shutdown_first)
            rail_test::run_beside(h.ctx, [](RailManager& m) -> asio::awaitable<bool> {
                co_await clear_every_rail(&m);
                co_return true;
            }(h.manager));
        h.ctx.restart();
        h.ctx.run_for(60ms);  // a hold task left running would re-apply
        // Drops teardowns whose clear has run, which is why the list is empty below when no
        // shutdown came in between.
        h.manager.collect_settled();
        ASSERT_FALSE(ops.calls.empty());
        EXPECT_EQ(ops.calls.back(), "clear");
        // The shutdown may clear once more what the retire cleared already.
        if (shutdown_first) {
            EXPECT_GE(ops.count_calls("clear"), 1);
        } else {
            EXPECT_EQ(ops.count_calls("clear"), 1);
            EXPECT_TRUE(h.manager.shutdown_teardowns().empty());
        }
    }
}

}  // namespace

namespace {

// A rail retired moments before its successor (the phone moved from the
// cable to Wi-Fi): the shutdown lists the phone twice. Its old entry cannot
// reach it; the new one clears it: the phone is cleared, and the old entry is
// not tried on through the whole grace.
TEST(RailShutdownTest, APhoneListedTwiceIsClearedWhenEitherEntryClearsIt) {
    vt::LogCapture logs;
    Harness h;
    hold_on_cable(&h, "a");
    ASSERT_GE(h.made.at(0)->count_calls("set "), 1);
    // Set on the old cable controller alone. The wireless one made below has its own fake, whose
    // clear succeeds.
    h.made[0]->fail_clear = state::ControllerError::io("Connection refused (os error 111)");
    h.sync({{}, {"a"}});  // its clear has not run yet
    h.sync({{{"a", RailLink::WirelessTunnel}}, {}}, {{"a", endpoint("192.168.1.20", 49152)}});
    ASSERT_EQ(h.manager.shutdown_teardowns().size(), 2u);

    // Real time, because the grace does not follow the harness's manual clock.
    const auto began = std::chrono::steady_clock::now();
    // The manager comes in as a parameter, which the coroutine frame keeps. A capture would live
    // in the temporary lambda and be gone once that is destroyed.
    const auto left = rail_test::run_beside(h.ctx, [](RailManager& m) -> asio::awaitable<ShutdownClears> {
        co_return co_await clear_every_rail(&m, nullptr, 3000ms);
    }(h.manager));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(left.all_cleared()) << left.uncleared.size();
    EXPECT_EQ(left.cleared, std::vector<std::string>{"a"});
    // Half of the 3s grace: trying the old entry to the end would take about the whole of it.
    EXPECT_LT(took, 1500ms) << "the old entry was tried on after the phone was cleared";
    EXPECT_EQ(h.made.at(1)->count_calls("clear"), 1);
    EXPECT_LE(h.made[0]->count_calls("clear"), 2);
    EXPECT_EQ(count_logged(logs, "device left showing its simulated location \u2014 its clear did not reach it"), 0u);
}

// The counter is shared with the test and both arguments are held by value, so they stay valid in
// the coroutine after the callable that started it has returned.
asio::awaitable<std::optional<UdidList>> answer_listing(std::shared_ptr<int> asked, std::optional<UdidList> listed) {
    ++*asked;
    co_return listed;
}

// A clear that finds no device is tried again only while the phone service
// may still have it: when it cannot be asked, or still lists the device. One
// it no longer lists (unplugged) is given up at once.
TEST(RailShutdownTest, AClearIsTriedAgainOnlyWhenTheWayToThePhoneServiceFailed) {
    struct Case {
        const char* what;
        std::optional<UdidList> listed;  // none: the service cannot be asked
        bool given_up;
    } cases[] = {
        {"unplugged: the service lists others", UdidList{"other"}, true},
        {"unplugged: the service lists none", UdidList{}, true},
        {"the service cannot be asked", std::nullopt, false},
        {"the service still lists it", UdidList{"b", "other"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vt::LogCapture logs;
        Harness h;
        h.sync({{{"a", RailLink::UsbCable}, {"b", RailLink::UsbCable}}, {}});
        for (const char* udid : {"a", "b"}) start_hold(&h, udid);
        h.ctx.restart();
        h.ctx.run_for(60ms);
        // The second controller made, hence b. Rail a clears at its first attempt in all four
        // cases, whatever the listing says.
        auto& gone = *h.made.at(1);
        gone.fail_clear = state::ControllerError::no_device();
        auto asked = std::make_shared<int>(0);
        const std::optional<UdidList> listed = c.listed;
        ShutdownListing listing = [asked, listed] { return answer_listing(asked, listed); };
        const auto began = std::chrono::steady_clock::now();
        const auto left = rail_test::run_beside(h.ctx, [](RailManager& m, ShutdownListing l) -> asio::awaitable<ShutdownClears> {
            co_return co_await clear_every_rail(&m, nullptr, 1200ms, std::move(l));
        }(h.manager, listing));
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(h.made[0]->count_calls("clear"), 1);
        EXPECT_EQ(left.cleared, std::vector<std::string>{"a"});
        ASSERT_EQ(left.uncleared.size(), 1u);
        EXPECT_EQ(left.uncleared[0].udid, "b");
        EXPECT_EQ(count_logged(logs, "device left showing its simulated location \u2014 its clear did not reach it"), 1u);
        // Given up means one clear, one question and a quick end, with the reason taken from the
        // listing. Otherwise the clear is repeated for nearly the whole 1200ms, and the reason is
        // the clear's own error.
        if (c.given_up) {
            EXPECT_EQ(gone.count_calls("clear"), 1);
            EXPECT_EQ(*asked, 1);
            EXPECT_LT(took, 600ms) << "an unplugged phone held the stop to the end of the grace";
            EXPECT_EQ(left.uncleared[0].why, "the device is no longer connected (the phone service does not list it)");
        } else {
            EXPECT_GE(gone.count_calls("clear"), 3) << "not tried again through the grace";
            EXPECT_GE(took, 1100ms);
            EXPECT_EQ(left.uncleared[0].why, "no device connected");
        }
    }
}

// A rail over this computer's own Wi-Fi tunnel has no phone service to ask:
// its failed clears are tried on.
TEST(RailShutdownTest, AWirelessTunnelRailIsNotAskedAbout) {
    Harness h;
    h.sync({{{"w", RailLink::WirelessTunnel}}, {}}, {{"w", endpoint("192.168.1.20", 49152)}});
    h.made.at(0)->fail_clear = state::ControllerError::no_device();
    auto asked = std::make_shared<int>(0);
    // This listing would name no device and so end the attempts at once if it were asked. The
    // counter staying at 0 and a second clear show that it was not.
    ShutdownListing listing = [asked] { return answer_listing(asked, UdidList{}); };
    const auto left = rail_test::run_beside(h.ctx, [](RailManager& m, ShutdownListing l) -> asio::awaitable<ShutdownClears> {
        co_return co_await clear_every_rail(&m, nullptr, 700ms, std::move(l));
    }(h.manager, listing));
    EXPECT_EQ(*asked, 0);
    EXPECT_GE(h.made[0]->count_calls("clear"), 2);
    ASSERT_EQ(left.uncleared.size(), 1u);
}

}  // namespace

namespace {

// A rail that goes (its phone out of reach for good) while the clear of what
// it held does not reach the phone: the phone stays in the stop's account,
// whatever became of the rail, and is named at the stop. A rail made for it
// later is told to clear what may still show; once a pass has done so, the
// account lets it go.
TEST(RailLeftovers, APhoneLostBeforeItsClearStaysInTheStopsAccount) {
    for (const RailLink link : {RailLink::UsbCable, RailLink::WirelessTunnel}) {
        SCOPED_TRACE(rail_link_name(link));
        vt::LogCapture logs;
        Harness h;
        // Passed for both links; the cabled rail ignores it.
        const EndpointMap endpoints = {{"a", endpoint("192.168.1.20", 49152)}};
        h.sync({{{"a", link}}, {}}, endpoints);
        start_hold(&h, "a");
        h.ctx.restart();
        h.ctx.run_for(60ms);
        h.made.at(0)->fail_clear = state::ControllerError::no_device();

        h.sync({{}, {"a"}});
        // Runs the retired rail's clear, which fails. Only the collecting after it turns that into
        // an outcome and an entry in leftovers.
        h.settle();
        h.manager.collect_settled();
        const auto outcomes = h.manager.take_settle_outcomes();
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_FALSE(outcomes[0].cleared);
        ASSERT_TRUE(h.manager.leftovers().contains("a"));
        EXPECT_TRUE(h.manager.shutdown_teardowns().empty()) << "its rail is gone";
        const auto warned = find_logged(logs, "device out of reach may still show its simulated location");
        ASSERT_TRUE(warned);
        EXPECT_EQ(warned->level, log::Level::Warn);

        // Long after the retired rail's memory has gone, the stop names it.
        h.mclock.advance(kRetiredKeep + 1s);
        // An empty plan lets the manager sync at the new time without naming any rail.
        h.sync({{}, {}});
        // No rail and no teardown is left at this point, so the entry reported for a comes from
        // leftovers alone.
        const auto left = rail_test::run_beside(h.ctx, [](RailManager& m) -> asio::awaitable<ShutdownClears> {
            co_return co_await clear_every_rail(&m, nullptr, 300ms);
        }(h.manager));
        ASSERT_EQ(left.uncleared.size(), 1u);
        EXPECT_EQ(left.uncleared[0].udid, "a");
        EXPECT_NE(left.uncleared[0].why.find("before the clear reached it"), std::string::npos)
            << left.uncleared[0].why;
        EXPECT_EQ(count_logged(logs, "device left showing its simulated location \u2014 its clear did not reach it"),
                  1u);

        // Back again: its new rail owes it a clear until a pass settles it.
        h.sync({{{"a", link}}, {}}, endpoints);
        ASSERT_EQ(h.made.size(), 2u);
        EXPECT_TRUE(h.made[1]->expects_earlier);
        EXPECT_TRUE(h.manager.rails().at("a").rail_context->phone->marked());
        // Plays a pass that has dealt with the old location by settling the phone's mark; the tick
        // then applies it, and the manager drops the phone from leftovers.
        h.on_pass = [](RailPassInput& input) { input.rail_context->phone->settle({}); };
        h.tick({"a"});
        EXPECT_FALSE(h.manager.leftovers().contains("a"));
    }
}

// A retired rail whose clear reached its phone, or that had nothing to clear,
// leaves nothing in the account.
TEST(RailLeftovers, ARetiredRailThatClearedLeavesNothingOwed) {
    Harness h;
    hold_on_cable(&h, "a");
    h.sync({{}, {"a"}});
    h.settle();
    h.manager.collect_settled();
    const auto outcomes = h.manager.take_settle_outcomes();
    // There is still an outcome to take, so a successful clear is reported as well; it differs by
    // its cleared flag and by leaving leftovers empty.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].cleared);
    EXPECT_TRUE(h.manager.leftovers().empty());
}

}  // namespace
