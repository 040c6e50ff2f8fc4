// The controller's worker rules against a scripted session task: laziness,
// time limits, routing, reuse and discard of workers, the clear rule.
#include "veltrani/testing/run.hpp"
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "veltrani/async/runtime.hpp"
#include "veltrani/async/task.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/core/device_controller.hpp"
#include "veltrani/core/usb_steps.hpp"
#include "veltrani/testing/co_assert.hpp"
#include "veltrani/testing/manual_clock.hpp"

using namespace veltrani;
using namespace veltrani::core;
using namespace std::chrono_literals;

namespace {

// What every fake session does, shared with the test.
struct Script {
    std::mutex mutex;
    std::vector<std::string> log;  // "start udid", "set 1.5,2.5", "clear", "check", "info"
    std::atomic<int> sessions{0};
    std::atomic<bool> fail_connect{false};
    std::atomic<int> error_answers{0};     // the next N commands answer LocationServiceUnavailable
    std::atomic<int> silent_commands{0};   // the next N commands are held this long before answering
    std::chrono::milliseconds silence{0};
    // Set: app-file commands fail with this text (Io; "timeout" is the
    // Timeout kind, a "companion app documents: " text LocationServiceUnavailable).
    std::string app_error;
    // The Io failures carry the cause of an AFC status answer, as the real
    // worker's do.
    bool app_error_from_afc = true;

    void note(std::string s) {
        std::lock_guard g(mutex);
        log.push_back(std::move(s));
    }
    std::vector<std::string> entries() {
        std::lock_guard g(mutex);
        return log;
    }
};

// What a worker answers: an AFC status is marked by the request that got
// it, the app's absence by the opening.
ControllerError app_failure(const std::string& text, bool from_afc) {
    if (text == "timeout") return ControllerError::timeout();
    if (text.starts_with("companion app documents: "))
        return ControllerError::location_service_unavailable(text).with_cause(veltrani::state::ErrorCause::AppMissing);
    if (from_afc && text.starts_with("afc error: "))
        return ControllerError::io(text).with_cause(veltrani::state::ErrorCause::AppFileStatus);
    return ControllerError::io(text);
}

LocationSessionTask scripted_session(std::shared_ptr<Script> script) {
    return [script](std::string udid, std::optional<WifiEndpoint> endpoint,
                    async::Receiver<LocationWorkerCommand> commands) -> asio::awaitable<void> {
        script->sessions++;
        script->note("start " + udid + (endpoint ? " wifi" : " usb"));
        if (script->fail_connect) co_return;
        while (auto command = co_await commands.receive()) {
            if (script->silent_commands > 0) {
                script->silent_commands--;
                co_await async::sleep_for(script->silence);
            }
            const bool fail = script->error_answers > 0 && script->error_answers-- > 0;
            auto result = [&]() -> CtlResult<void> {
                if (fail) return err(ControllerError::location_service_unavailable("scripted"));
                return {};
            };
            if (auto* c = std::get_if<SetLocationCmd>(&*command)) {
                script->note("set " + std::to_string(c->latitude) + "," + std::to_string(c->longitude));
                answer(c->reply, result());
            } else if (auto* c = std::get_if<ClearLocationCmd>(&*command)) {
                script->note("clear");
                answer(c->reply, result());
            } else if (auto* c = std::get_if<CheckCmd>(&*command)) {
                script->note("check");
                answer(c->reply, result());
            } else if (auto* c = std::get_if<DeviceInfoCmd>(&*command)) {
                script->note("info");
                answer(c->reply, CtlResult<DeviceFacts>(DeviceFacts{"from-worker", "n", "p", "v"}));
            } else if (auto* c = std::get_if<ReadAppFileCmd>(&*command)) {
                script->note("app read " + c->bundle_id + " " + c->file_name);
                using Bytes = CtlResult<std::vector<std::uint8_t>>;
                if (script->app_error.empty())
                    answer(c->reply, Bytes(std::vector<std::uint8_t>{7}));
                else
                    answer(c->reply, Bytes(err(app_failure(script->app_error, script->app_error_from_afc))));
            }
        }
        script->note("end");
    };
}

struct Fixture {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::atomic<int> usb_facts_calls{0};
    std::atomic<int> mounts_running{0};
    std::atomic<int> mounts_peak{0};
    std::atomic<int> mounts_done{0};
    std::atomic<int> hung_mounts{0};  // the next N mounts wait for ever on a step
    std::chrono::milliseconds mount_time{0};
    std::atomic<int> app_workers{0};
    std::atomic<int> app_errors{0};  // the app-files worker answers the next N reads with an error
    std::string app_error_text = "afc error: Object not found";

    std::unique_ptr<DeviceController> make(std::string udid = "UDID-1",
                                           const platform::Clock& clock = platform::system_clock()) {
        ControllerTasks tasks;
        tasks.location_session = scripted_session(script);
        tasks.app_files = [this](std::string, async::Receiver<AppFilesWorkerCommand> commands) -> asio::awaitable<void> {
            app_workers++;
            while (auto command = co_await commands.receive()) {
                auto* c = std::get_if<ReadAppFileCmd>(&*command);
                if (!c) continue;
                using Bytes = CtlResult<std::vector<std::uint8_t>>;
                if (app_errors > 0 && app_errors-- > 0)
                    answer(c->reply, Bytes(err(app_failure(app_error_text, true))));
                else
                    answer(c->reply, Bytes(std::vector<std::uint8_t>{9}));
            }
        };
        tasks.usb_device_facts = [this](const DeviceController& c) -> asio::awaitable<CtlResult<DeviceFacts>> {
            usb_facts_calls++;
            co_return DeviceFacts{c.udid(), "usb", "", ""};
        };
        tasks.mount = [this](std::string, std::optional<std::filesystem::path>) -> asio::awaitable<CtlResult<void>> {
            if (hung_mounts > 0 && hung_mounts-- > 0) co_await async::sleep_for(24h);
            const int now = ++mounts_running;
            int peak = mounts_peak;
            while (now > peak && !mounts_peak.compare_exchange_weak(peak, now)) {
            }
            std::this_thread::sleep_for(mount_time);
            --mounts_running;
            ++mounts_done;
            co_return CtlResult<void>{};
        };
        auto c = std::make_unique<DeviceController>(std::move(udid), std::move(tasks), clock);
        return c;
    }
};

using veltrani::testing::run;

bool kind_is(const ControllerError& e, ControllerErrorKind k) { return e.kind() == k; }

}  // namespace

TEST(ControllerWorkers, SetsReuseOneWorkerAndArriveInOrder) {
    Fixture f;
    auto ctl = f.make();
    run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await ctl->set_location(1.5, 2.5));
        EXPECT_TRUE(co_await ctl->set_location(-33.25, 151.125));
        EXPECT_TRUE(co_await ctl->check_location_worker());
    }());
    EXPECT_EQ(f.script->sessions, 1);
    auto log = f.script->entries();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "start UDID-1 usb");
    EXPECT_EQ(log[1], "set " + std::to_string(1.5) + "," + std::to_string(2.5));
    EXPECT_EQ(log[2], "set " + std::to_string(-33.25) + "," + std::to_string(151.125));
    EXPECT_EQ(log[3], "check");
    EXPECT_TRUE(ctl->has_location_worker());
}

TEST(ControllerWorkers, OperationsAreLazyAndTheLimitStartsAtTheFirstAwait) {
    Fixture f;
    veltrani::testing::ManualClock clock;
    auto ctl = f.make("UDID-1", clock);
    ctl->limits.location = 300ms;
    f.script->silent_commands = 1;
    f.script->silence = 150ms;
    run([&]() -> asio::awaitable<void> {
        auto pending = ctl->check_location_worker();
        clock.advance(400ms);  // longer than the limit: nothing may have started
        co_await async::sleep_for(50ms);  // time for a worker thread started too early to show
        EXPECT_EQ(f.script->sessions, 0);
        EXPECT_TRUE(co_await std::move(pending));
    }());
    EXPECT_EQ(f.script->sessions, 1);
}

TEST(ControllerWorkers, ClearWithoutAnEarlierSetStartsNoWorker) {
    Fixture f;
    auto ctl = f.make();
    run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await ctl->clear_location()); }());
    EXPECT_EQ(f.script->sessions, 0);
    EXPECT_FALSE(ctl->has_location_worker());
}

TEST(ControllerWorkers, ErrorAnswerDiscardsTheWorkerButAPendingClearStillReachesTheDevice) {
    Fixture f;
    auto ctl = f.make();
    f.script->error_answers = 1;
    run([&]() -> asio::awaitable<void> {
        auto first = co_await ctl->set_location(10, 20);
        CO_ASSERT_FALSE(first);
        EXPECT_TRUE(kind_is(first.error(), ControllerErrorKind::LocationServiceUnavailable));
        EXPECT_FALSE(ctl->has_location_worker());
        // The device may still show the location: the clear goes through a new worker.
        EXPECT_TRUE(co_await ctl->clear_location());
        // Cleared for good: the next clear with an empty slot answers at once.
        EXPECT_TRUE(co_await ctl->clear_location());
    }());
    EXPECT_EQ(f.script->sessions, 2);
    auto log = f.script->entries();
    EXPECT_EQ(std::count(log.begin(), log.end(), "clear"), 2);  // the second clear reused the worker
}

TEST(ControllerWorkers, FailedConnectGivesNoDeviceAndTheNextCallStartsAFreshWorker) {
    Fixture f;
    auto ctl = f.make();
    f.script->fail_connect = true;
    run([&]() -> asio::awaitable<void> {
        auto first = co_await ctl->set_location(1, 2);
        CO_ASSERT_FALSE(first);
        EXPECT_EQ(first.error().to_string(), "no device connected");
        f.script->fail_connect = false;
        EXPECT_TRUE(co_await ctl->set_location(1, 2));
    }());
    EXPECT_EQ(f.script->sessions, 2);
}

TEST(ControllerWorkers, TimedOutCommandDiscardsTheWorker) {
    Fixture f;
    veltrani::testing::ManualClock clock;
    auto ctl = f.make("UDID-1", clock);
    ctl->limits.location = 200ms;
    f.script->silent_commands = 1;
    f.script->silence = 2000ms;
    run([&]() -> asio::awaitable<void> {
        const auto started = async::Clock::now();
        auto call = async::spawn(co_await asio::this_coro::executor, ctl->set_location(1, 2));
        // The worker holds the command unanswered; then the limit passes.
        while (f.script->silent_commands > 0) co_await async::sleep_for(1ms);
        clock.advance(199ms);
        co_await async::sleep_for(20ms);
        EXPECT_FALSE(call.is_finished());  // 1 ms short of the limit
        clock.advance(1ms);
        auto first = (co_await call.join()).value();
        CO_ASSERT_FALSE(first);
        EXPECT_EQ(first.error().to_string(), "the operation timed out");
        EXPECT_LT(async::Clock::now() - started, 1500ms);
        EXPECT_FALSE(ctl->has_location_worker());
        // A new worker, not queued behind the silent one.
        const auto second_start = async::Clock::now();
        EXPECT_TRUE(co_await ctl->set_location(3, 4));
        EXPECT_LT(async::Clock::now() - second_start, 1000ms);
    }());
    EXPECT_EQ(f.script->sessions, 2);
}

// While the agent stops, a set given up before its answer keeps its worker,
// so the clear goes out behind it on the same session, not ahead of it on a
// new one; before that, a set given up drops its worker as a timed-out one.
TEST(ControllerWorkers, OnceStoppingAnAbandonedSetKeepsItsWorkerAndTheClearFollowsIt) {
    for (const bool stopping : {false, true}) {
        SCOPED_TRACE(stopping ? "stopping" : "running");
        Fixture f;
        auto ctl = f.make();
        f.script->silent_commands = 1;
        f.script->silence = 300ms;
        run([&]() -> asio::awaitable<void> {
            auto call = async::spawn(co_await asio::this_coro::executor, ctl->set_location(1, 2));
            while (f.script->silent_commands > 0) co_await async::sleep_for(1ms);
            if (stopping) ctl->prepare_final_clear();
            call.abort();
            (void)co_await call.join();
            EXPECT_EQ(ctl->has_location_worker(), stopping);
            EXPECT_TRUE(co_await ctl->clear_location());
        }());
        EXPECT_EQ(f.script->sessions, stopping ? 1 : 2);
        // A fresh worker would clear while the old one may still set.
        if (stopping) {
            EXPECT_EQ(f.script->entries(),
                      (std::vector<std::string>{"start UDID-1 usb", "set 1.000000,2.000000", "clear"}));
        }
    }
}

TEST(ControllerWorkers, ConcurrentCallsQueueOnTheSlotLockInArrivalOrder) {
    Fixture f;
    auto ctl = f.make();
    f.script->silent_commands = 1;
    f.script->silence = 100ms;
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto a = async::spawn(ex, ctl->set_location(1, 1));
        auto b = async::spawn(ex, ctl->set_location(2, 2));
        auto c = async::spawn(ex, ctl->set_location(3, 3));
        EXPECT_TRUE((co_await a.join()).value());
        EXPECT_TRUE((co_await b.join()).value());
        EXPECT_TRUE((co_await c.join()).value());
    }());
    auto log = f.script->entries();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].substr(0, 6), "set 1.");
    EXPECT_EQ(log[2].substr(0, 6), "set 2.");
    EXPECT_EQ(log[3].substr(0, 6), "set 3.");
    EXPECT_EQ(f.script->sessions, 1);
}

// The phone's record as a controller sees it: whether something of ours may
// show there, and what the controller tells it.
struct RecordingWatch : PhoneWatch {
    std::atomic<bool> owes{false};
    std::atomic<int> answered_clears{0};
    std::atomic<int> no_image_answers{0};
    std::optional<std::string> before_set() override { return std::nullopt; }
    void left_nothing(bool no_image) override {
        owes = false;
        ++(no_image ? no_image_answers : answered_clears);
    }
    bool owes_clear() const override { return owes; }
};

// With the phone's record, a clear goes out only where the record says
// something of ours may show, or a set of this controller's may still be on
// its way: a worker kept for the app's files is no reason to send one.
TEST(ControllerWorkers, WithThePhonesRecordAClearGoesOnlyWhereSomethingOfOursMayShow) {
    Fixture f;
    auto wifi = f.make("WIFI-1");
    wifi->wifi_endpoint = WifiEndpoint{"rp.plist", asio::ip::make_address("192.0.2.7"), 49152};
    auto watch = std::make_shared<RecordingWatch>();
    wifi->watch_phone(watch);
    const auto clears = [&] {
        const auto log = f.script->entries();
        return std::count(log.begin(), log.end(), "clear");
    };
    run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await wifi->read_app_file("app", "desired.json"));
        EXPECT_TRUE(wifi->has_location_worker());
        // Nothing of ours there: answered at once, nothing sent.
        EXPECT_TRUE(co_await wifi->clear_location());
        EXPECT_EQ(clears(), 0);
        // A mark another controller of the phone left: the clear goes, and
        // its answer settles the record.
        watch->owes = true;
        EXPECT_TRUE(co_await wifi->clear_location());
        EXPECT_EQ(clears(), 1);
        EXPECT_EQ(watch->answered_clears, 1);
        EXPECT_FALSE(watch->owes);
        // A set of this controller's that the device refused may have shown
        // for a moment: its clear goes whatever the record says.
        f.script->error_answers = 1;
        EXPECT_FALSE(co_await wifi->set_location(1, 2));
        EXPECT_TRUE(co_await wifi->clear_location());
        EXPECT_EQ(clears(), 2);
        EXPECT_TRUE(co_await wifi->clear_location());
        EXPECT_EQ(clears(), 2);
    }());
}

TEST(ControllerRouting, DeviceInfoGoesOverUsbWithoutWorkerOrToTheWorkerOverWifi) {
    Fixture f;
    auto usb = f.make("USB-1");
    auto wifi = f.make("WIFI-1");
    wifi->wifi_endpoint = WifiEndpoint{"/tmp/rp-pairing.plist", asio::ip::make_address("127.0.0.1"), 49152};
    run([&]() -> asio::awaitable<void> {
        auto a = co_await usb->device_info();
        CO_ASSERT_TRUE(a);
        EXPECT_EQ(a->udid, "USB-1");
        auto b = co_await wifi->device_info();
        CO_ASSERT_TRUE(b);
        EXPECT_EQ(b->udid, "from-worker");
    }());
    EXPECT_EQ(f.usb_facts_calls, 1);
    EXPECT_EQ(f.script->sessions, 1);
    EXPECT_EQ(f.script->entries().front(), "start WIFI-1 wifi");
    EXPECT_TRUE(wifi->has_location_worker());
}

TEST(ControllerRouting, AppFilesGoToTheirOwnWorkerOverUsbAndToTheSessionOverWifi) {
    Fixture f;
    auto usb = f.make("USB-1");
    auto wifi = f.make("WIFI-1");
    wifi->wifi_endpoint = WifiEndpoint{"rp.plist", asio::ip::make_address("192.0.2.7"), 49152};
    run([&]() -> asio::awaitable<void> {
        // Over USB: the app-files worker, kept while it answers with success
        // or with the app's own answer, replaced after a failure of the road.
        auto a = co_await usb->read_app_file("app", "a.json");
        CO_ASSERT_TRUE(a);
        EXPECT_EQ(*a, std::vector<std::uint8_t>{9});
        EXPECT_TRUE(co_await usb->read_app_file("app", "a.json"));
        EXPECT_EQ(f.app_workers, 1);
        f.app_errors = 2;
        EXPECT_FALSE(co_await usb->read_app_file("app", "a.json"));
        EXPECT_FALSE(co_await usb->read_app_file("app", "a.json"));
        EXPECT_TRUE(co_await usb->read_app_file("app", "a.json"));
        EXPECT_EQ(f.app_workers, 1);
        f.app_error_text = "device socket io failed";
        f.app_errors = 1;
        EXPECT_FALSE(co_await usb->read_app_file("app", "a.json"));
        EXPECT_TRUE(co_await usb->read_app_file("app", "a.json"));
        EXPECT_EQ(f.app_workers, 2);
        EXPECT_FALSE(usb->has_location_worker());

        // A name that leaves Documents starts nothing.
        auto bad = co_await usb->read_app_file("app", "../x");
        CO_ASSERT_FALSE(bad);
        EXPECT_TRUE(kind_is(bad.error(), ControllerErrorKind::Io));
        EXPECT_EQ(f.app_workers, 2);

        // Over Wi-Fi: the location worker's session. The app's own answer
        // keeps it; a failure of the road does not.
        auto b = co_await wifi->read_app_file("app", "b.json");
        CO_ASSERT_TRUE(b);
        EXPECT_EQ(*b, std::vector<std::uint8_t>{7});
        for (const char* app_answer : {"afc error: Object not found",
                                       "companion app documents: unknown error `ApplicationLookupFailed` returned from device",
                                       "companion app documents: service not found", "timeout"}) {
            f.script->app_error = app_answer;
            EXPECT_FALSE(co_await wifi->read_app_file("app", "b.json"));
            EXPECT_TRUE(wifi->has_location_worker()) << app_answer;
        }
        f.script->app_error = "device socket io failed";
        EXPECT_FALSE(co_await wifi->read_app_file("app", "b.json"));
        EXPECT_FALSE(wifi->has_location_worker());
        // An AFC status's wording without its cause is no answer of the app's.
        f.script->app_error = "afc error: Object not found";
        f.script->app_error_from_afc = false;
        EXPECT_FALSE(co_await wifi->read_app_file("app", "b.json"));
        EXPECT_FALSE(wifi->has_location_worker());
    }());
    EXPECT_EQ(f.app_workers, 2);
    EXPECT_EQ(f.script->sessions, 2);
    EXPECT_EQ(f.script->entries().front(), "start WIFI-1 wifi");
}

TEST(ControllerMount, SecondMountWaitsForTheFirstAndAMountOutlivesItsLimit) {
    Fixture f;
    f.mount_time = 300ms;
    auto ctl = f.make("MOUNT-1");
    auto other = f.make("MOUNT-1");  // another controller of the same device
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto a = async::spawn(ex, ctl->mount_developer_image());
        auto b = async::spawn(ex, other->mount_developer_image());
        EXPECT_TRUE((co_await a.join()).value());
        EXPECT_TRUE((co_await b.join()).value());
        EXPECT_EQ(f.mounts_peak, 1);

        ctl->limits.mount_developer_image = 50ms;
        auto late = co_await ctl->mount_developer_image();
        CO_ASSERT_FALSE(late);
        EXPECT_TRUE(kind_is(late.error(), ControllerErrorKind::Timeout));
        co_await async::sleep_for(500ms);
        EXPECT_EQ(f.mounts_done, 3);  // the abandoned mount ran to its end
    }());
}

TEST(ControllerMount, AHungMountEndsAtItsLimitAndTheDeviceCanMountAgain) {
    Fixture f;
    f.hung_mounts = 1;
    auto ctl = f.make("MOUNT-2");
    ctl->limits.mount_developer_image = 200ms;
    run([&]() -> asio::awaitable<void> {
        auto hung = co_await ctl->mount_developer_image();
        CO_ASSERT_FALSE(hung);
        EXPECT_TRUE(kind_is(hung.error(), ControllerErrorKind::Timeout));
        // The hung job ended with its limit and gave the device's turn back.
        ctl->limits.mount_developer_image = 2000ms;
        EXPECT_TRUE(co_await ctl->mount_developer_image());
    }());
    EXPECT_EQ(f.mounts_done, 1);
}

TEST(ControllerMint, AHungMintingEndsAtItsLimitAndTheNextOneRuns) {
    std::atomic<int> calls{0};
    MintJob job = [&calls](const std::string&, const std::filesystem::path&, MintFrom) -> asio::awaitable<CtlResult<void>> {
        // The first one waits for a consent that never comes.
        if (calls++ == 0) co_await async::sleep_for(24h);
        co_return CtlResult<void>{};
    };
    run([&]() -> asio::awaitable<void> {
        auto hung = co_await mint_credential_blocking_step(job, "MINT-1", "/nonexistent/rp-pairing.plist", 200ms);
        CO_ASSERT_FALSE(hung);
        EXPECT_TRUE(kind_is(hung.error(), ControllerErrorKind::Timeout));
        EXPECT_TRUE(co_await mint_credential_blocking_step(job, "MINT-1", "/nonexistent/rp-pairing.plist", 2000ms));
    }());
    EXPECT_EQ(calls, 2);
}
