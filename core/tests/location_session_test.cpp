// The location session against a scripted DeviceOps: the hold loop's
// back-off and lost state, the apply rules, retargeting, and the stop step.
#include "veltrani/testing/run.hpp"
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include <deque>
#include <mutex>

#include "veltrani/testing/co_assert.hpp"
#include "veltrani/async/runtime.hpp"
#include "veltrani/async/task.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/core/location_session.hpp"
#include "veltrani/testing/manual_clock.hpp"

using namespace veltrani;
using namespace veltrani::core;
using namespace std::chrono_literals;

namespace {

// One recorded request. The coordinate keeps its default for a clear or a mount, and the time is
// taken when the call begins, not when it is answered.
struct Call {
    std::string what;  // "set", "clear", "mount"
    Coordinate at;
    async::Clock::time_point when;
};

// Stamps its calls and waits its delays on the session's clock.
class FakeOps final : public DeviceOps {
public:
    explicit FakeOps(const platform::Clock& clock = platform::system_clock()) : clock(clock) {}

    // Held by reference, so the clock must outlive the fake. It also has to be the session's own
    // clock wherever a test compares times, or the stamps and the waits would run on different
    // time lines.
    const platform::Clock& clock;
    // Guards the call list and the queues of scripted answers, which the session's coroutines and
    // the test body both reach.
    std::mutex mutex;
    std::vector<Call> calls;
    std::deque<CtlResult<void>> set_results;  // used in order; success once empty
    std::deque<CtlResult<void>> clear_results;  // the same for clears
    std::chrono::milliseconds set_delay{0};
    std::chrono::milliseconds clear_delay{0};
    // Takes precedence over set_results and leaves that queue as it is, so a test can fail any
    // number of sets without scripting each one.
    bool fail_all_sets = false;

    // Returns a copy, so a test can walk the calls without the lock while the session may still be
    // adding more.
    std::vector<Call> snapshot() {
        std::lock_guard g(mutex);
        return calls;
    }
    std::size_t count(const std::string& what) {
        std::lock_guard g(mutex);
        return std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.what == what; });
    }

    asio::awaitable<CtlResult<void>> set_location(double lat, double lon) override {
        {
            // The lock ends with this block, before the delay is awaited. Held across the
            // suspension, it would block whoever asks for the calls in the meantime, and the
            // coroutine might resume on another thread than the one that locked it.
            std::lock_guard g(mutex);
            // Recorded before the delay, so a set that is cut off while it waits for its answer
            // still counts, and the gap between two stamps includes the first one's answer time.
            calls.push_back({"set", {lat, lon}, clock.steady_now()});
        }
        if (set_delay.count() > 0) co_await async::sleep_for(clock, set_delay);
        std::lock_guard g(mutex);
        // The outcome is decided after the delay. A flag changed while a set is in flight
        // therefore still affects that set.
        if (fail_all_sets) co_return err(ControllerError::io("unplugged"));
        if (set_results.empty()) co_return CtlResult<void>{};
        auto r = std::move(set_results.front());
        set_results.pop_front();
        co_return r;
    }
    asio::awaitable<CtlResult<void>> clear_location() override {
        {
            std::lock_guard g(mutex);
            calls.push_back({"clear", {}, clock.steady_now()});
        }
        if (clear_delay.count() > 0) co_await async::sleep_for(clock, clear_delay);
        std::lock_guard g(mutex);
        if (clear_results.empty()) co_return CtlResult<void>{};
        auto r = std::move(clear_results.front());
        clear_results.pop_front();
        co_return r;
    }
    asio::awaitable<CtlResult<void>> mount_developer_image() override {
        std::lock_guard g(mutex);
        // Mounting succeeds at once and is merely recorded, so what follows it depends on the next
        // scripted set result.
        calls.push_back({"mount", {}, clock.steady_now()});
        co_return CtlResult<void>{};
    }
    // From here on the overrides answer with an empty success and record nothing; they add no
    // calls to the lists the tests count.
    asio::awaitable<CtlResult<DeviceFacts>> device_info() override { co_return DeviceFacts{}; }
    asio::awaitable<CtlResult<DeveloperModeStatus>> developer_mode_status() override {
        co_return DeveloperModeStatus{};
    }
    asio::awaitable<CtlResult<void>> check_location_worker() override { co_return CtlResult<void>{}; }
    asio::awaitable<CtlResult<std::vector<std::uint8_t>>> read_app_file(std::string, std::string,
                                                                        std::uint64_t) override {
        co_return std::vector<std::uint8_t>{};
    }
    asio::awaitable<CtlResult<void>> write_app_file(std::string, std::string,
                                                    std::vector<std::uint8_t>) override {
        co_return CtlResult<void>{};
    }
    asio::awaitable<CtlResult<std::vector<AppFileEntry>>> read_app_dir(std::string, std::string) override {
        co_return std::vector<AppFileEntry>{};
    }
    asio::awaitable<CtlResult<void>> remove_app_file(std::string, std::string) override {
        co_return CtlResult<void>{};
    }
};

// Scaled down: re-apply every 200 ms, retries after 20, 40 and 80 ms.
const HoldSettings kFast{200ms, 20ms, 3};

using veltrani::testing::run;
using veltrani::testing::run_on_clock;

// Some error kinds carry a text and others don't, and each sort has its own constructor. Asking
// carries_text lets a table of cases name a kind alone.
ControllerError kind_error(ControllerErrorKind k) {
    return carries_text(k) ? ControllerError(k, "scripted") : ControllerError(k);
}

}  // namespace

TEST(HoldLoop, FourFailedTriesBackOffAndLoseTheSessionWithItsStartCoordinate) {
    veltrani::testing::ManualClock clock;
    auto ops = std::make_shared<FakeOps>(clock);
    LocationSession session(ops, kFast, clock);
    const Coordinate start{48.85, 2.35};
    // The lambda is a temporary that lives to the end of this statement, and its coroutine reads
    // the captures through it. The coroutine therefore has to finish before run_on_clock returns,
    // which also makes the recorded calls complete for the checks below.
    run_on_clock(clock, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await apply_desired_location(session, *ops, start));
        EXPECT_EQ(session_snapshot(session), SessionSnapshot::spoofing(start));
        // Set after the apply has succeeded, so that the session is spoofing first and then loses
        // the phone.
        ops->fail_all_sets = true;
        // Long enough for the whole decline: the re-apply fails at about 200 ms and its retries at
        // 220, 260 and 340 ms, after which the session is lost.
        co_await async::sleep_for(clock, 600ms);
        EXPECT_EQ(session_snapshot(session), SessionSnapshot::lost(start));
        (void)co_await stop_location_session_step(session);
    }());
    auto calls = ops->snapshot();
    // apply's set, the task's first hold, then the re-apply after 200 ms with its three retries.
    std::vector<Call> sets;
    for (auto& c : calls)
        if (c.what == "set") sets.push_back(c);
    ASSERT_EQ(sets.size(), 6u);
    const std::chrono::milliseconds expected[] = {20ms, 40ms, 80ms};
    for (int i = 0; i < 3; ++i) {
        // Index 2 is the failed re-apply, so the first gap runs from it to its first retry, and
        // each later gap runs from one retry to the next.
        auto gap = sets[3 + i].when - sets[2 + i].when;
        EXPECT_GE(gap, expected[i]) << i;
        EXPECT_LT(gap, expected[i] + 60ms) << i;
    }
    EXPECT_EQ(calls.back().what, "clear");  // the lost session's stop still clears
}

TEST(HoldLoop, ARetriedSuccessKeepsSpoofingAndTheNextReapplyCountsFromItsEnd) {
    veltrani::testing::ManualClock clock;
    auto ops = std::make_shared<FakeOps>(clock);
    ops->set_delay = 30ms;  // every set takes this long to answer
    // apply's set and the task's first hold succeed, the re-apply fails once.
    ops->set_results.push_back(CtlResult<void>{});
    ops->set_results.push_back(CtlResult<void>{});
    ops->set_results.push_back(err(ControllerError::io("unplugged")));
    LocationSession session(ops, kFast, clock);
    run_on_clock(clock, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await apply_desired_location(session, *ops, {1, 2}));
        // Counted from the first hold, sets begin at 0, 230, 280 and 510 ms, and another would be
        // due at 740 ms. A wait of 600 ms therefore ends between the two, which makes the count of
        // five exact.
        co_await async::sleep_for(clock, 600ms);
        EXPECT_EQ(session_snapshot(session), SessionSnapshot::spoofing({1, 2}));
        (void)co_await stop_location_session_step(session);
    }());
    std::vector<Call> sets;
    for (auto& c : ops->snapshot())
        if (c.what == "set") sets.push_back(c);
    // apply, first hold, the failed re-apply, its retry, the next re-apply.
    ASSERT_EQ(sets.size(), 5u);
    // A wait begins when the previous set has been answered, so 30 ms of answer time precede the
    // interval. The retry below follows the same rule with 20 ms, and the success after it
    // restores the full interval.
    EXPECT_EQ(sets[2].when - sets[1].when, 30ms + 200ms);
    EXPECT_EQ(sets[3].when - sets[2].when, 30ms + 20ms);
    EXPECT_EQ(sets[4].when - sets[3].when, 30ms + 200ms);
}

TEST(HoldLoop, RetryDelaySaturates) {
    // The delay doubles with the retry index, starting at zero: 500 ms times 2^0 is 500 ms, and
    // times 2^2 is 2000 ms. Index 40 would give 2^40 ms, far over the cap of 2^32 - 1 ms, so the
    // cap is returned.
    EXPECT_EQ(hold_retry_delay(HoldSettings{5000ms, 500ms, 3}, 0), 500ms);
    EXPECT_EQ(hold_retry_delay(HoldSettings{5000ms, 500ms, 3}, 2), 2000ms);
    EXPECT_EQ(hold_retry_delay(HoldSettings{5000ms, 1ms, 3}, 40), std::chrono::milliseconds(0xFFFFFFFFll));
}

TEST(ApplyDesiredLocation, MountsOnceForTheImageKindsAndOnlyForThem) {
    struct Case {
        ControllerErrorKind first;
        bool second_fails;
        bool mounts;
        bool spoofing_after;
    } cases[] = {
        {ControllerErrorKind::DeveloperImageNotMounted, false, true, true},
        {ControllerErrorKind::LocationServiceUnavailable, false, true, true},
        {ControllerErrorKind::LocationServiceUnavailable, true, true, false},
        {ControllerErrorKind::Timeout, false, false, false},
        {ControllerErrorKind::NotTrusted, false, false, false},
    };
    for (const auto& c : cases) {
        // No manual clock is needed, since this test counts calls and compares no times.
        auto ops = std::make_shared<FakeOps>();
        ops->set_results.push_back(err(kind_error(c.first)));
        if (c.second_fails) ops->set_results.push_back(err(kind_error(ControllerErrorKind::DeveloperImageNotMounted)));
        LocationSession session(ops, kFast);
        run([&]() -> asio::awaitable<void> {
            auto r = co_await apply_desired_location(session, *ops, {1, 2});
            EXPECT_EQ(bool(r), c.spoofing_after);
            // An apply that fails leaves the session idle and not lost: lost is for a session that
            // was holding a coordinate and couldn't keep it.
            EXPECT_EQ(session_snapshot(session).state,
                      c.spoofing_after ? SessionSnapshot::State::Spoofing : SessionSnapshot::State::Idle);
            (void)co_await stop_location_session_step(session);
        }());
        EXPECT_EQ(ops->count("mount"), c.mounts ? 1u : 0u) << int(c.first);
    }
}

TEST(ApplyDesiredLocation, SameTargetIsQuietAndANewOneIsRetargetedAtOnce) {
    veltrani::testing::ManualClock clock;
    auto ops = std::make_shared<FakeOps>(clock);
    LocationSession session(ops, HoldSettings{10000ms, 20ms, 3}, clock);  // no re-apply during the test
    run_on_clock(clock, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await apply_desired_location(session, *ops, {1, 2}));
        // Gives the task time for its first hold, so that its set is already in the count taken
        // next and can't be mistaken for one caused by the repeated apply.
        co_await async::sleep_for(clock, 50ms);
        const auto before = ops->count("set");
        CO_ASSERT_TRUE(co_await apply_desired_location(session, *ops, {1, 2}));
        EXPECT_EQ(ops->count("set"), before);
        CO_ASSERT_TRUE(co_await apply_desired_location(session, *ops, {3, 4}));
        EXPECT_EQ(session_snapshot(session), SessionSnapshot::spoofing({3, 4}));
        // With the next re-apply 10 seconds away, a set for the new coordinate within this wait
        // must come from the retarget itself.
        co_await async::sleep_for(clock, 100ms);
        auto calls = ops->snapshot();
        EXPECT_EQ(calls.back().what, "set");
        EXPECT_EQ(calls.back().at, (Coordinate{3, 4}));
        (void)co_await stop_location_session_step(session);
    }());
}

TEST(LocationSessionState, RetargetAfterTheTaskWasLostStartsANewSession) {
    veltrani::testing::ManualClock clock;
    auto ops = std::make_shared<FakeOps>(clock);
    // One retry after 5 ms means that the second failed try already loses the session, well within
    // the 100 ms waited below.
    LocationSession session(ops, HoldSettings{10000ms, 5ms, 1}, clock);
    run_on_clock(clock, [&]() -> asio::awaitable<void> {
        ops->fail_all_sets = true;
        // Started directly and not through apply, which would try a set of its own first and
        // report the failure instead of leaving a hold task to lose the session.
        co_await start_location_session(session, {1, 2});
        co_await async::sleep_for(clock, 100ms);
        EXPECT_EQ(session_snapshot(session), SessionSnapshot::lost({1, 2}));
        ops->fail_all_sets = false;
        // The old task has ended and can't take over a new coordinate, so the retarget has to
        // start another one.
        co_await retarget_location_session(session, {5, 6});
        EXPECT_EQ(session_snapshot(session), SessionSnapshot::spoofing({5, 6}));
        // If the new task's sets were failing, it would be lost again after some 5 ms. Still
        // spoofing after 50 ms shows that it really holds.
        co_await async::sleep_for(clock, 50ms);
        EXPECT_EQ(session_snapshot(session), SessionSnapshot::spoofing({5, 6}));
        EXPECT_EQ(ops->snapshot().back().at, (Coordinate{5, 6}));
        (void)co_await stop_location_session_step(session);
    }());
}

TEST(StopStep, NeverStartedSessionSendsNoClear) {
    auto ops = std::make_shared<FakeOps>();
    LocationSession session(ops, kFast);
    run([&]() -> asio::awaitable<void> { (void)co_await stop_location_session_step(session); }());
    // Nothing was shown on the phone, so there is nothing to take back, and the step ends without
    // a request to it.
    EXPECT_EQ(ops->count("clear"), 0u);
    EXPECT_EQ(session_snapshot(session), SessionSnapshot::idle());
}

// A clear that fails is sent again with the set's back-off, and the step
// tells whether one landed: a phone without its image counts as cleared, a
// time-out is not waited out again, and when no try lands the caller hears
// the last error, with the session idle all the same.
TEST(StopStep, AFailedClearIsSentAgainAndItsOutcomeIsTold) {
    struct Case {
        const char* name;
        std::vector<CtlResult<void>> answers;
        std::size_t clears;
        bool left_nothing;
    };
    const auto broken = [] { return CtlResult<void>(err(ControllerError::io("connection closed"))); };
    // kFast allows three retries, so a clear that keeps failing is sent four times. The fourth
    // answer must be scripted as well, because an empty queue means success.
    const std::vector<Case> cases = {
        {"the second try lands", {broken()}, 2, true},
        {"every try fails", {broken(), broken(), broken(), broken()}, 4, false},
        {"no image mounted", {CtlResult<void>(err(kind_error(ControllerErrorKind::DeveloperImageNotMounted)))}, 1,
         true},
        {"a time-out is not tried again", {CtlResult<void>(err(ControllerError::timeout()))}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        veltrani::testing::ManualClock clock;
        auto ops = std::make_shared<FakeOps>(clock);
        LocationSession session(ops, kFast, clock);
        run_on_clock(clock, [&]() -> asio::awaitable<void> {
            CO_ASSERT_TRUE(co_await apply_desired_location(session, *ops, {1, 2}));
            for (const auto& a : c.answers) ops->clear_results.push_back(a);
            const auto cleared = co_await stop_location_session_step(session);
            // Asks whether anything may be left on the phone, which isn't the same as success: the
            // missing image is an error and still counts as cleared.
            EXPECT_EQ(clear_left_nothing(cleared), c.left_nothing);
        }());
        EXPECT_EQ(ops->count("clear"), c.clears);
        EXPECT_EQ(session_snapshot(session), SessionSnapshot::idle());
        const auto calls = ops->snapshot();
        std::vector<async::Clock::time_point> at;
        for (const auto& call : calls)
            if (call.what == "clear") at.push_back(call.when);
        // The first gap belongs to retry index 0, so the gaps are 20, 40 and 80 ms when every try
        // fails. Cases with a single clear don't enter the loop.
        for (std::size_t i = 1; i < at.size(); ++i)
            EXPECT_EQ(at[i] - at[i - 1], hold_retry_delay(kFast, static_cast<std::uint32_t>(i - 1)));
    }
}

TEST(StopStep, ACallerThatStopsWaitingCannotCutTheStopInHalf) {
    veltrani::testing::ManualClock clock;
    auto ops = std::make_shared<FakeOps>(clock);
    LocationSession session(ops, HoldSettings{50ms, 20ms, 3}, clock);
    run_on_clock(clock, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await apply_desired_location(session, *ops, {1, 2}));
        // Changed after the apply, so the apply itself is quick. The re-apply then starts at about
        // 50 ms and isn't answered until about 350 ms.
        ops->set_delay = 300ms;  // the task is inside a slow set when the stop comes
        co_await async::sleep_for(clock, 100ms);
        auto cut = co_await async::with_time_limit(clock, 50ms, stop_location_session_step(session));
        EXPECT_FALSE(cut);  // the caller gave up
        // The caller gave up at about 150 ms. Waiting on to 650 ms leaves room for the slow set's
        // answer and the clear after it, which must happen although nobody awaits the stop any
        // more.
        co_await async::sleep_for(clock, 500ms);
        EXPECT_EQ(ops->count("clear"), 1u);
        EXPECT_EQ(session_snapshot(session), SessionSnapshot::idle());
    }());
}

TEST(StopStep, AStopThatFinishesLateDoesNotHideTheNewerSession) {
    veltrani::testing::ManualClock clock;
    auto ops = std::make_shared<FakeOps>(clock);
    LocationSession session(ops, HoldSettings{10000ms, 20ms, 3}, clock);
    run_on_clock(clock, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await apply_desired_location(session, *ops, {1, 2}));
        ops->clear_delay = 300ms;  // the stop's clear is still on its way...
        auto cut = co_await async::with_time_limit(clock, 50ms, stop_location_session_step(session));
        EXPECT_FALSE(cut);
        // ...when the next pass shows a new coordinate.
        CO_ASSERT_TRUE(co_await apply_desired_location(session, *ops, {3, 4}));
        EXPECT_EQ(session_snapshot(session), SessionSnapshot::spoofing({3, 4}));
        // The first stop's clear is answered during this wait. Its end must not write idle over
        // the session started since, nor clear a second time.
        co_await async::sleep_for(clock, 500ms);
        EXPECT_EQ(ops->count("clear"), 1u);
        EXPECT_EQ(session_snapshot(session), SessionSnapshot::spoofing({3, 4}));
        // Lets the final stop finish without another 300 ms of waiting.
        ops->clear_delay = 0ms;
        (void)co_await stop_location_session_step(session);
        EXPECT_EQ(session_snapshot(session), SessionSnapshot::idle());
    }());
}

namespace {

// The shutdown's stop: a hold task is given up wherever it is, and nothing
// it was doing goes on behind the caller's back.
TEST(AbandonStep, AHoldTaskInsideASlowSetEndsAtOnceAndSetsNothingMore) {
    veltrani::testing::ManualClock clock;
    auto ops = std::make_shared<FakeOps>(clock);
    LocationSession session(ops, HoldSettings{50ms, 20ms, 3}, clock);
    run_on_clock(clock, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await apply_desired_location(session, *ops, {1, 2}));
        ops->set_delay = 10s;  // the re-apply in flight does not answer
        co_await async::sleep_for(clock, 100ms);
        // The unanswered re-apply is already in this count, because the fake records a set before
        // waiting. Any increase later would be a new set.
        const std::size_t sets = ops->count("set");
        const auto before = clock.steady_now();
        co_await abandon_location_session(session);
        // Equality is exact on a manual clock: had the abandon waited at all, the time would have
        // moved.
        EXPECT_EQ(clock.steady_now(), before) << "the abandon waited for the set's answer";
        // Runs past the 10 s answer and many 50 ms intervals, so a task that had survived would
        // have set again by now. The clear count stays at zero because an abandon, unlike the stop
        // step, sends nothing to the phone.
        co_await async::sleep_for(clock, 30s);
        EXPECT_EQ(ops->count("set"), sets);
        EXPECT_EQ(ops->count("clear"), 0u);
    }());
}

TEST(AbandonStep, AStopGivenUpAbortsAHoldTaskInItsRetries) {
    veltrani::testing::ManualClock clock;
    auto ops = std::make_shared<FakeOps>(clock);
    LocationSession session(ops, HoldSettings{50ms, 20ms, 3}, clock);
    run_on_clock(clock, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await apply_desired_location(session, *ops, {1, 2}));
        ops->fail_all_sets = true;  // the next re-apply fails and is retried
        // The re-apply fails at about 50 ms and its first retry is due at about 70 ms. The stop
        // begins at 60 ms and is given up at 65 ms, so it falls inside that wait.
        co_await async::sleep_for(clock, 60ms);
        // This calls the plain stop and not the stop step, which carries on after its caller
        // leaves. Here giving up the wait has to end the hold task as well.
        auto cut = co_await async::with_time_limit(clock, 5ms, stop_location_session(session));
        EXPECT_FALSE(cut);
        const std::size_t sets = ops->count("set");
        // The remaining retries would have come at about 70, 110 and 190 ms, so one second is
        // enough to show that none was sent.
        co_await async::sleep_for(clock, 1s);
        EXPECT_EQ(ops->count("set"), sets) << "a hold task left running retried after its stop";
    }());
}

}  // namespace
