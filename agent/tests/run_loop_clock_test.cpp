// The run loop's time rules on a hand-moved clock, against the fake usbmux:
// ticks start at least a second apart, a listing that never answers ends at
// its 5 s limit, and a tick that overran is followed at once by the next.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <thread>

#include "fake_device_ops.hpp"
#include "test_support.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/agent/run_loop.hpp"
#include "veltrani/core/session_worker.hpp"
#include "veltrani/testing/fake_phone.hpp"
#include "veltrani/testing/log_capture.hpp"
#include "veltrani/testing/manual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using veltrani::agent::ExitArms;
using veltrani::agent::ExitReason;
using veltrani::agent::RunLoopOptions;
namespace vt = veltrani::testing;

// The agent's loop on a thread of its own, in the time of a ManualClock.
class ClockedLoop {
public:
    explicit ClockedLoop(const std::string& phone_config, veltrani::agent::ControllerFactory make_controller = {})
        : phone_(phone_config), clock_(std::make_shared<vt::ManualClock>()), arms_(std::make_shared<ExitArms>()) {
        std::filesystem::create_directories(data());
        RunLoopOptions options;
        options.clock = clock_;
        options.arms = arms_;
        options.make_controller = std::move(make_controller);
        asio::co_spawn(ctx_, veltrani::agent::run_agent_loop(tmp_.path() / "data", std::move(options)),
                       [this](std::exception_ptr, veltrani::agent::RunEnd end) {
                           end_ = end;
                           ended_ = true;
                       });
        thread_ = std::thread([this] { ctx_.run(); });
    }
    ~ClockedLoop() {
        stop();
        thread_.join();
    }

    // The ListDevices requests usbmux has seen.
    std::size_t listings() const {
        std::size_t n = 0;
        for (const auto& line : phone_.events())
            if (line.find("ListDevices") != std::string::npos) ++n;
        return n;
    }
    // Waits (in real time, generously: a loaded machine runs the fake and
    // the loop late) until usbmux has seen `n` listings and the loop waits
    // on the clock.
    bool await_listings(std::size_t n) const {
        return vt::wait_until([&] { return listings() >= n && clock_->pending_waits() >= 1; });
    }
    // Waits (in real time, as generously) for the index a tick writes last,
    // takes it away for the next tick to write again, and then for the loop
    // to wait on the clock for its next tick, so that a later advance of the
    // clock is measured from the tick's own deadline.
    bool await_index() const {
        const auto index = data() / "devices.json";
        if (!vt::wait_until([&] { return std::filesystem::exists(index); })) return false;
        std::filesystem::remove(index);
        return vt::wait_until([&] { return clock_->pending_waits() >= 1; });
    }
    // The loop looks at its arms between ticks; a tick stuck on a wait of
    // the clock is moved along to its end.
    void stop() {
        arms_->fire(ExitReason::ShutdownSignal);
        for (int i = 0; i < 1000 && !ended_; ++i) {
            std::this_thread::sleep_for(10ms);
            clock_->advance(1s);
        }
    }
    bool ended() const { return ended_; }
    // How the run ended; read once ended() is true.
    veltrani::agent::RunEnd end() const { return end_; }
    // Fires the shutdown without moving the clock: whether the loop ended
    // within `limit` of real time.
    bool shut_down_within(std::chrono::milliseconds limit) {
        arms_->fire(ExitReason::ShutdownSignal);
        for (auto waited = 0ms; waited < limit && !ended_; waited += 10ms) std::this_thread::sleep_for(10ms);
        return ended_;
    }
    vt::ManualClock& clock() { return *clock_; }
    std::filesystem::path data() const { return tmp_.path() / "data"; }

private:
    vt::TempDir tmp_;
    vt::FakePhone phone_;
    std::shared_ptr<vt::ManualClock> clock_;
    std::shared_ptr<ExitArms> arms_;
    asio::io_context ctx_;
    veltrani::agent::RunEnd end_ = veltrani::agent::RunEnd::Cleared;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

TEST(RunLoopClock, TicksStartASecondApartAndNeverEarly) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    vt::LogCapture logs;
    ClockedLoop loop(R"({"port": 27015, "devices": []})");
    ASSERT_TRUE(loop.await_index());
    EXPECT_EQ(loop.listings(), 2u) << "the first tick lists cabled and then all devices";

    loop.clock().advance(999ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(loop.listings(), 2u) << "no tick before a second has passed";
    loop.clock().advance(1ms);
    ASSERT_TRUE(loop.await_index());
    EXPECT_EQ(loop.listings(), 4u);

    // A wait that ends late (the machine was suspended) is not made up: the
    // tick that was due runs, then one scheduled for the moment it ended,
    // and from there a second apart again.
    loop.clock().advance(5s);
    ASSERT_TRUE(loop.await_listings(8));
    // The two ticks can write the index back to back, so they are counted
    // by their listings; no third one follows.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(loop.listings(), 8u);
    loop.clock().advance(1s);
    ASSERT_TRUE(loop.await_listings(10));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(loop.listings(), 10u);

    loop.stop();
    EXPECT_TRUE(loop.ended());
    EXPECT_TRUE(logs.sink().contains("shutdown signal — clearing all rails before exit"));
}

TEST(RunLoopClock, AListingThatHangsEndsAtItsLimitAndTheNextTickStartsAtOnce) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    vt::LogCapture logs;
    ClockedLoop loop(R"({"port": 27015, "devices": [], "usbmux_silent": true})");
    // The cable listing hangs; only its limit, on the loop's clock, ends it.
    ASSERT_TRUE(loop.await_listings(1));
    loop.clock().advance(4999ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(loop.listings(), 1u);
    loop.clock().advance(1ms);
    ASSERT_TRUE(loop.await_listings(2));
    loop.clock().advance(5s);
    // The 10 s tick is followed by the next one without moving the clock.
    ASSERT_TRUE(loop.await_listings(3));

    std::size_t timed_out = 0;
    bool cable = false, all = false;
    for (const auto& e : logs.sink().events()) {
        if (e.message != "usbmux enumeration timed out after 5s") continue;
        ++timed_out;
        for (const auto& [k, v] : e.fields) {
            if (k == "which" && v == "cable") cable = true;
            if (k == "which" && v == "all") all = true;
        }
    }
    EXPECT_EQ(timed_out, 2u);
    EXPECT_TRUE(cable && all);
    // No device was ever listed, yet the index is written for the tick.
    EXPECT_EQ(agent_test::read_file(loop.data() / "devices.json").value_or(""),
              "{\n  \"version\": 1,\n  \"agent_version\": \"0.2.1\",\n  \"devices\": [],\n"
              "  \"desired_source\": \"local-file\"\n}");
    loop.stop();
    EXPECT_TRUE(loop.ended());
}

// A device whose every question goes unanswered until it is given up.
class UnansweringOps : public agent_test::FakeDeviceOps {
public:
    std::atomic<int> asked{0};
    asio::awaitable<veltrani::core::CtlResult<veltrani::core::DeviceFacts>> device_info() override {
        co_await hang();
        co_return facts;
    }
    asio::awaitable<veltrani::core::CtlResult<veltrani::core::DeveloperModeStatus>> developer_mode_status() override {
        co_await hang();
        co_return developer_mode;
    }
    asio::awaitable<veltrani::core::CtlResult<void>> set_location(double, double) override {
        co_await hang();
        co_return veltrani::core::CtlResult<void>{};
    }

private:
    asio::awaitable<void> hang() {
        ++asked;
        co_await veltrani::async::sleep_for(std::chrono::hours(1));
    }
};

// Each long step of a tick is cut short by the shutdown: nothing waits for
// the clock to run out first.
TEST(RunLoopClockShutdown, AListingThatHangsIsCutShort) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    vt::LogCapture logs;
    ClockedLoop loop(R"({"port": 27015, "devices": [], "usbmux_silent": true})");
    ASSERT_TRUE(loop.await_listings(1));
    EXPECT_TRUE(loop.shut_down_within(2s)) << "the shutdown waited for the listing's limit";
    EXPECT_TRUE(logs.sink().contains("shutdown signal — clearing all rails before exit"));
    EXPECT_FALSE(logs.sink().contains("usbmux enumeration timed out after 5s"));
}

TEST(RunLoopClockShutdown, ThePassCollectionIsCutShortAndItsPassAbandoned) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    vt::LogCapture logs;
    auto ops = std::make_shared<UnansweringOps>();
    ClockedLoop loop(R"({"port": 27015, "devices": [{"udid": "00008101-000000000000001", "device_id": 1}]})",
                     [ops](const veltrani::agent::ControllerSpec&) { return ops; });
    bool collecting = false;
    for (int i = 0; i < 1000 && !collecting; ++i) {
        collecting = ops->asked.load() >= 1 && loop.clock().pending_waits() >= 1;
        if (!collecting) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(collecting) << "the tick waits for its pass";
    EXPECT_TRUE(loop.shut_down_within(2s)) << "the shutdown waited for the 5 s collection";
    EXPECT_TRUE(logs.sink().contains("abandoned in-flight reconcile passes so the shutdown clear is the last word"));
    ASSERT_FALSE(ops->calls.empty());
    EXPECT_EQ(ops->calls.back(), "clear");
}

// The phone service goes away as the agent stops: each device's clear fails
// to connect. It is tried again, on the loop's clock, until it is done or the
// shutdown's grace is spent; then each device left uncleared is named at warn
// and the run's end says so.
class UnreachableClearOps : public agent_test::FakeDeviceOps {
public:
    // Clears that fail before one gets through; negative: every one fails.
    int failing_clears = -1;
    asio::awaitable<veltrani::core::CtlResult<void>> clear_location() override {
        calls.push_back("clear");
        ++clears;
        if (failing_clears < 0 || clears <= failing_clears)
            co_return veltrani::err(veltrani::core::ControllerError::io("cannot connect to usbmux: connection refused"));
        co_return veltrani::core::CtlResult<void>{};
    }
};

// Every controller the loop makes, kept for the test to look at.
template <class Ops>
struct MadeOps {
    std::vector<std::shared_ptr<Ops>> made;
    std::mutex mutex;
    auto maker(std::function<void(Ops&)> setup) {
        return [this, setup](const veltrani::agent::ControllerSpec&) {
            auto ops = std::make_shared<Ops>();
            setup(*ops);
            std::lock_guard guard(mutex);
            made.push_back(ops);
            return ops;
        };
    }
};

TEST(RunLoopClockShutdown, ClearsThatCannotConnectAreRetriedUntilDoneOrTheGraceIsSpent) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    const std::string phones = R"({"port": 27015, "devices": [{"udid": "00008101-000000000000001", "device_id": 1},
                                                             {"udid": "00008120-000000000000002", "device_id": 2}]})";
    for (const int failing : {2, -1}) {
        SCOPED_TRACE(failing < 0 ? "the service never comes back" : "the service is back for the third try");
        vt::LogCapture logs;
        MadeOps<UnreachableClearOps> controllers;
        ClockedLoop loop(phones, controllers.maker([failing](UnreachableClearOps& o) { o.failing_clears = failing; }));
        ASSERT_TRUE(loop.await_index());
        loop.stop();
        ASSERT_TRUE(loop.ended());
        std::lock_guard guard(controllers.mutex);
        const auto& made = controllers.made;
        ASSERT_EQ(made.size(), 2u);
        std::vector<std::string> named;
        for (const auto& e : logs.sink().events()) {
            if (e.message != "device left showing its simulated location \u2014 its clear did not reach it") continue;
            EXPECT_EQ(e.level, veltrani::log::Level::Warn);
            for (const auto& [k, v] : e.fields)
                if (k == "udid") named.push_back(v);
        }
        if (failing < 0) {
            EXPECT_EQ(loop.end(), veltrani::agent::RunEnd::DevicesLeftUncleared);
            std::sort(named.begin(), named.end());
            EXPECT_EQ(named, (std::vector<std::string>{"00008101", "00008120"}));
            for (const auto& ops : made) EXPECT_GE(ops->clears, 3) << "the clear was not tried again";
        } else {
            EXPECT_EQ(loop.end(), veltrani::agent::RunEnd::Cleared);
            EXPECT_TRUE(named.empty());
            for (const auto& ops : made) EXPECT_EQ(ops->clears, 3);
            EXPECT_TRUE(logs.sink().contains("cleared on shutdown after retrying"));
        }
    }
}

// A device whose clear is refused for want of its developer image has
// restarted since it was shown anything: nothing simulated is left there,
// so its stop counts as done, at the first answer.
TEST(RunLoopClockShutdown, AClearRefusedForWantOfTheImageCountsAsDone) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    vt::LogCapture logs;
    MadeOps<agent_test::FakeDeviceOps> controllers;
    ClockedLoop loop(R"({"port": 27015, "devices": [{"udid": "00008101-000000000000001", "device_id": 1}]})",
                     controllers.maker([](agent_test::FakeDeviceOps& o) {
                         o.fail_clear = veltrani::core::ControllerError::developer_image_not_mounted();
                     }));
    ASSERT_TRUE(loop.await_index());
    loop.stop();
    ASSERT_TRUE(loop.ended());
    EXPECT_EQ(loop.end(), veltrani::agent::RunEnd::Cleared);
    EXPECT_FALSE(logs.sink().contains("device left showing its simulated location \u2014 its clear did not reach it"));
    std::lock_guard guard(controllers.mutex);
    ASSERT_EQ(controllers.made.size(), 1u);
    EXPECT_EQ(controllers.made[0]->clears, 1) << "tried again after the device said it has no image";
}

// A session worker that is still tearing down once every device is cleared
// does not hold the exit to the end of the supervisor's grace: the run
// waits a little for it, says so and ends.
TEST(RunLoopClockShutdown, AWorkerStillEndingAfterTheClearsIsLeftBehind) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    vt::LogCapture logs;
    auto released = std::make_shared<std::atomic<bool>>(false);
    veltrani::core::LocationSessionTask stuck = [released](std::string, std::optional<veltrani::core::WifiEndpoint>,
                                                           veltrani::async::Receiver<veltrani::core::LocationWorkerCommand>)
        -> asio::awaitable<void> {
        while (!released->load()) co_await veltrani::async::sleep_for(10ms);
    };
    std::optional<veltrani::core::SessionWorker<veltrani::core::LocationWorkerCommand>> worker =
        veltrani::core::start_location_worker(stuck, "00008101-000000000000001", std::nullopt);
    {
        ClockedLoop loop(R"({"port": 27015, "devices": []})");
        ASSERT_TRUE(loop.await_listings(1));
        worker.reset();  // its owner is gone, its teardown is not
        const auto began = std::chrono::steady_clock::now();
        EXPECT_TRUE(loop.shut_down_within(3s)) << "the exit waited for the worker";
        EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
        EXPECT_TRUE(logs.sink().contains("session workers still ending — exiting without them"));
    }
    released->store(true);
    for (int i = 0; i < 500 && veltrani::core::live_session_workers() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(veltrani::core::live_session_workers(), 0u);
}

}  // namespace
