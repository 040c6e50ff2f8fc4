// The async primitives: time limits, channels, the one-shot slot, the lock,
// the watch channel, the wake-up, tasks, task sets and the blocking-job runner.
#include "veltrani/testing/run.hpp"
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "veltrani/testing/co_assert.hpp"
#include "veltrani/async/async.hpp"

using namespace std::chrono_literals;
using namespace veltrani::async;

namespace {

// Runs a test body to its end on a private io_context.
template <class F>
void run(F body) {
    // The closure is held in this function's parameter, so it outlasts the coroutine made from it.
    veltrani::testing::run(body());
}

Clock::duration since(Clock::time_point t) { return Clock::now() - t; }

using veltrani::testing::yield_now;

}  // namespace

// ---------------------------------------------------------------- time limits

TEST(TimeLimit, ExpiryCancelsTheWorkAndReleasesWhatItHolds) {
    run([]() -> asio::awaitable<void> {
        auto held = std::make_shared<int>(7);
        std::weak_ptr<int> watch = held;
        bool unwound = false;
        // State comes in as parameters, not captures: parameters live in the coroutine's frame, so
        // destroying the frame both runs `mark` and releases `h`.
        auto work = [](std::shared_ptr<int> h, bool& flag) -> asio::awaitable<int> {
            struct Mark {
                bool& f;
                ~Mark() { f = true; }
            } mark{flag};
            asio::steady_timer t(co_await asio::this_coro::executor, 10s);
            co_await t.async_wait(asio::use_awaitable);
            co_return *h;
        };
        auto started = Clock::now();
        // Moving `held` in leaves the work as the only owner, so `watch` can expire only once the
        // work has let go.
        auto r = co_await with_time_limit(30ms, work(std::move(held), unwound));
        EXPECT_FALSE(r.ok());
        // The work's own timer runs for 10 s; ending this early means it was cancelled.
        EXPECT_LT(since(started), 2s);
        // By the time the limit reports, the work's frame is gone.
        EXPECT_TRUE(unwound);
        EXPECT_TRUE(watch.expired());
    });
}

TEST(TimeLimit, LimitStartsAtTheFirstAwaitAndReadyWorkDelivers) {
    run([]() -> asio::awaitable<void> {
        auto quick = []() -> asio::awaitable<int> {
            co_await sleep_for(10ms);
            co_return 5;
        };
        // Made, then left unawaited for longer than its limit.
        auto pending = with_time_limit(100ms, quick());
        // Blocks the thread for real, so 150 ms pass on the steady clock. A limit counted from the
        // call would have run out at 100 ms.
        std::this_thread::sleep_for(150ms);
        auto r = co_await std::move(pending);
        CO_ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, 5);

        // The value arrives just before the deadline but the thread is busy
        // past it: both are ready together, and the work wins.
        auto [tx, rx] = make_oneshot<int>();
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer sender(ex, 20ms);
        // The value is sent at about 20 ms and the thread stays blocked until about 80 ms, across
        // the 40 ms deadline. The extra post in the deadline branch lets the queued receive finish
        // first.
        sender.async_wait([&tx = tx](std::error_code) {
            (void)tx.send(9);
            std::this_thread::sleep_for(60ms);
        });
        auto got = co_await with_time_limit(40ms, rx.receive());
        CO_ASSERT_TRUE(got.ok());
        // The first star opens the limit's Result, the second the optional that receive gives.
        EXPECT_EQ(**got, 9);

        // Zero limit, work that never suspends.
        auto now = []() -> asio::awaitable<int> { co_return 1; };
        // The timer is due at once, but its branch must still pass through the executor, while
        // this work ends on its first run.
        auto z = co_await with_time_limit(Duration::zero(), now());
        EXPECT_TRUE(z.ok());
    });
}

TEST(TimeLimit, LayerErrorFormAndFailuresOfTheWork) {
    run([]() -> asio::awaitable<void> {
        using R = veltrani::Result<int, std::string>;
        auto slow = []() -> asio::awaitable<R> {
            co_await sleep_for(5s);
            co_return 1;
        };
        auto fails = []() -> asio::awaitable<R> { co_return veltrani::err(std::string("refused")); };
        // The third argument selects the form whose timeout is an error of the work's own type, so
        // no nested Result appears.
        R a = co_await with_time_limit(10ms, slow(), std::string("timeout"));
        EXPECT_EQ(a.error(), "timeout");
        // The work fails within its limit, so its own error comes through and "timeout" is
        // dropped.
        R b = co_await with_time_limit(1s, fails(), std::string("timeout"));
        EXPECT_EQ(b.error(), "refused");

        auto throws = []() -> asio::awaitable<int> {
            throw std::logic_error("invariant");
            // Never reached, but it makes the lambda a coroutine. Without it the throw would
            // happen in the call itself, before any limit was involved.
            co_return 0;
        };
        // The exception ends the work's branch, and race rethrows it to the caller with its type
        // intact.
        EXPECT_THROW((void)co_await with_time_limit(1s, throws()), std::logic_error);

        auto nothing = []() -> asio::awaitable<void> { co_await sleep_for(1ms); };
        // Void work is stored as std::monostate, which is how the limit can tell that it finished.
        auto v = co_await with_time_limit(1s, nothing());
        EXPECT_TRUE(v.ok());
    });
}

TEST(TimeLimit, AbortingTheCallerCancelsTheLimitedWork) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto inner_done = std::make_shared<bool>(false);
        auto body = [](std::shared_ptr<bool> done) -> asio::awaitable<void> {
            auto r = co_await with_time_limit(10s, sleep_for(10s));
            (void)r;
            *done = true;  // never reached: the abort unwinds the caller
        };
        auto h = spawn(ex, body(inner_done));
        // Gives the task time to get into its limited sleep, so that the abort meets the race and
        // not an unstarted body.
        co_await sleep_for(10ms);
        auto started = Clock::now();
        h.abort();
        auto j = co_await h.join();
        EXPECT_FALSE(j.ok());
        EXPECT_TRUE(j.error().is_cancelled());
        EXPECT_LT(since(started), 2s);
        // If the abort were reported as an ordinary TimedOut, the body would carry on and set this
        // flag.
        EXPECT_FALSE(*inner_done);
    });
}

// ------------------------------------------------------------------- channels

TEST(Channel, OrderHandBackAndClosing) {
    run([]() -> asio::awaitable<void> {
        auto [tx, rx] = make_channel<std::unique_ptr<int>>();
        // A second sender: the channel closes only when both this one and `tx` are gone.
        Sender<std::unique_ptr<int>> tx2 = tx;
        EXPECT_TRUE(tx.send(std::make_unique<int>(1)).ok());
        EXPECT_TRUE(tx2.send(std::make_unique<int>(2)).ok());
        EXPECT_TRUE(tx.send(std::make_unique<int>(3)).ok());
        { auto drop = std::move(tx); }
        { auto drop = std::move(tx2); }
        // Queued before the last sender went: still delivered, in order.
        for (int want = 1; want <= 3; ++want) {
            auto m = co_await rx.receive();
            CO_ASSERT_TRUE(m.has_value());
            EXPECT_EQ(**m, want);
        }
        // With the queue drained and no sender left, receive gives nullopt at once instead of
        // waiting.
        EXPECT_FALSE((co_await rx.receive()).has_value());

        auto pair = make_channel<std::unique_ptr<int>>();
        { auto drop = std::move(pair.second); }
        // The receiver is gone, so the send fails. The error carries the pointer back, which
        // matters for a move-only value that the caller has already given up.
        auto back = pair.first.send(std::make_unique<int>(42));
        CO_ASSERT_FALSE(back.ok());
        CO_ASSERT_TRUE(back.error().value);
        EXPECT_EQ(*back.error().value, 42);
    });
}

TEST(Channel, CancelledReceiveLosesNothingAndSendersOnOtherThreadsArrive) {
    run([]() -> asio::awaitable<void> {
        auto [tx, rx] = make_channel<int>();
        // The channel is empty, so the limit cancels this receive. A waiter left behind would
        // swallow the value sent next.
        auto first = co_await with_time_limit(10ms, rx.receive());
        EXPECT_FALSE(first.ok());
        (void)tx.send(1);
        auto m = co_await rx.receive();
        EXPECT_EQ(m, std::optional<int>(1));

        constexpr int kThreads = 4, kEach = 500;
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; ++t)
            producers.emplace_back([s = tx, t]() mutable {
                // The value encodes its producer: thread 2's item 203 is 2 * 500 + 203 = 1203, and
                // 1203 / 500 gives 2 again.
                for (int i = 0; i < kEach; ++i) (void)s.send(t * kEach + i);
            });
        { auto drop = std::move(tx); }
        // Starts at -1 so that thread 0's first value, 0, still counts as an increase.
        std::vector<int> last(kThreads, -1);
        int count = 0;
        // Ends when the last producer's copy of the sender is destroyed. The local `tx` had to be
        // dropped first, or this loop would wait for good.
        while (auto v = co_await rx.receive()) {
            int t = *v / kEach;
            EXPECT_GT(*v, last[t]);  // each producer's order is kept
            last[t] = *v;
            ++count;
        }
        for (auto& p : producers) p.join();
        EXPECT_EQ(count, kThreads * kEach);
    });
}

TEST(Oneshot, ValueHandBackAndDroppedSender) {
    run([]() -> asio::awaitable<void> {
        {
            auto [tx, rx] = make_oneshot<std::string>();
            // A wait cut short by its limit leaves the slot usable.
            EXPECT_FALSE((co_await with_time_limit(5ms, rx.receive())).ok());
            // The value is sent while nobody is waiting, so the slot has to keep it for the
            // receive that follows.
            EXPECT_TRUE(tx.send("answer").ok());
            EXPECT_EQ(co_await rx.receive(), std::optional<std::string>("answer"));
        }
        {
            auto [tx, rx] = make_oneshot<std::string>();
            { auto drop = std::move(rx); }
            EXPECT_TRUE(tx.is_closed());
            // A failed send returns the string in its error, so the caller can still use it.
            auto back = tx.send("late");
            CO_ASSERT_FALSE(back.ok());
            EXPECT_EQ(back.error().value, "late");
        }
        {
            auto [tx, rx] = make_oneshot<std::string>();
            // The drop may come before or after the receive below starts to wait; both orders must
            // give nullopt.
            std::thread t([s = std::move(tx)]() mutable { auto drop = std::move(s); });
            EXPECT_EQ(co_await rx.receive(), std::nullopt);
            t.join();
        }
    });
}

// ----------------------------------------------------------------------- lock

TEST(AsyncLock, WaitersAreServedInArrivalOrderAndCancelledOnesLeave) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        AsyncLock lock;
        std::vector<int> order;
        // Held while the five tasks start, so each of them has to queue.
        auto holder = co_await lock.lock();
        auto waiter = [](AsyncLock& l, std::vector<int>& out, int id) -> asio::awaitable<void> {
            auto g = co_await l.lock();
            out.push_back(id);
            // The lock stays held across this suspension, which gives the other waiters a chance
            // to run while it is taken.
            co_await sleep_for(1ms);
        };
        std::vector<JoinHandle<void>> hs;
        for (int i = 0; i < 5; ++i) {
            hs.push_back(spawn(ex, waiter(lock, order, i)));
            co_await yield_now();  // let it queue before the next one
            co_await yield_now();
        }
        hs[2].abort();
        // An abort is posted to the task's executor, so the body must yield before the waiter can
        // leave the queue.
        co_await yield_now();
        EXPECT_FALSE(lock.try_lock().has_value());
        // Needed explicitly: `holder` lives to the end of the body, and the joins below would
        // otherwise wait on it forever.
        holder.unlock();
        for (auto& h : hs) (void)co_await h.join();
        // Task 2 left the queue before the unlock; the others keep their arrival order.
        EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
        EXPECT_FALSE(lock.is_locked());
    });
}

TEST(AsyncLock, PermitHandedToAWaiterBeingCancelledPassesOn) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        AsyncLock lock;
        auto holder = co_await lock.lock();
        bool b_got = false;
        auto a = spawn(ex, [](AsyncLock& l) -> asio::awaitable<void> {
            auto g = co_await l.lock();
            co_await sleep_for(10s);
        }(lock));
        // Two yields let A reach the lock and queue, so that B is certain to stand behind it.
        co_await yield_now();
        co_await yield_now();
        auto b = spawn(ex, [](AsyncLock& l, bool& got) -> asio::awaitable<void> {
            auto g = co_await l.lock();
            got = true;
        }(lock, b_got));
        co_await yield_now();
        co_await yield_now();
        // The abort is on its way when the permit is handed to A.
        a.abort();
        // There is no suspension between the abort and this unlock, so the posted signal has not
        // run on this thread yet and A is still the first waiter.
        holder.unlock();
        auto ja = co_await a.join();
        EXPECT_TRUE(ja.error().is_cancelled());
        // If A kept the permit when cancelled, B would never run. The limit turns that hang into a
        // failure.
        auto jb = co_await with_time_limit(2s, b.join());
        CO_ASSERT_TRUE(jb.ok());
        EXPECT_TRUE(b_got);
        EXPECT_FALSE(lock.is_locked());
    });
}

TEST(Watch, VersionsChangeWaitAndClosing) {
    run([]() -> asio::awaitable<void> {
        auto [tx, rx] = make_watch<int>(10);
        EXPECT_FALSE(rx.has_changed());
        EXPECT_TRUE(tx.send(11).ok());
        EXPECT_TRUE(tx.send(12).ok());
        EXPECT_EQ(rx.get(), 12);
        EXPECT_TRUE(rx.has_changed());  // reading marks nothing
        // Returns without waiting, as the channel is at version 2 and this receiver has seen 0.
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_FALSE(rx.has_changed());
        // One change covers both sends: the receiver goes from version 0 straight to 2 and never
        // sees 11.
        EXPECT_EQ(rx.seen_version(), 2u);

        // A change wait cut short registers nothing; a later send wakes the next.
        EXPECT_FALSE((co_await with_time_limit(5ms, rx.changed())).ok());
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer later(ex, 5ms);
        // The handler refers to the local `tx`, so it must fire before that sender is moved away;
        // the changed() below waits for it.
        later.async_wait([&tx = tx](std::error_code) { (void)tx.send(13); });
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_EQ(rx.get(), 13);

        // Closed with an unseen version: that change first, then closed.
        (void)tx.send(14);
        { auto drop = std::move(tx); }
        // The ready check looks at the version before the sender's state, so the unseen version 4
        // is reported ahead of the close.
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_FALSE(co_await rx.changed());
        // The receiver shares ownership of the channel's state, so the last value stays readable
        // after the sender is gone.
        EXPECT_EQ(rx.get(), 14);

        auto pair = make_watch<int>(0);
        { auto drop = std::move(pair.second); }
        // The only receiver was dropped, so the count is 0 and the send is refused.
        EXPECT_FALSE(pair.first.send(1).ok());
    });
}

// ---------------------------------------------------------------- notify

TEST(Notify, WakesEveryCurrentWaiterOnItsOwnContextAndKeepsNothing) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Notify n;
        auto here = std::make_shared<std::atomic<int>>(0);
        auto there = std::make_shared<std::atomic<int>>(0);
        // The waiters reach `n` through this closure, so both must outlive them. Tickets are taken
        // as arguments at the spawn, before a waiter first runs.
        auto waiter = [&n](Notify::Ticket t, std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<void> {
            co_await n.wait(t);
            ++*count;
        };
        // Two waiters here, one on another thread's context.
        spawn(ex, waiter(n.ticket(), here));
        spawn(ex, waiter(n.ticket(), here));
        asio::io_context other;
        // Keeps run() from returning on the other thread before the waiter is spawned there.
        auto guard = asio::make_work_guard(other);
        std::thread t([&other] { other.run(); });
        spawn(other, waiter(n.ticket(), there));
        // Lets the waiters start; the check that follows shows that none of them ends without a
        // wake-up.
        co_await sleep_for(5ms);
        EXPECT_EQ(here->load(), 0);
        n.notify_waiters();
        co_await sleep_for(5ms);
        EXPECT_EQ(here->load(), 2);
        // Without the guard, run() returns once its waiter has ended. `there` is read only after
        // the join, since a sleep here proves nothing about the other thread's progress.
        guard.reset();
        t.join();
        EXPECT_EQ(there->load(), 1);

        // A wake-up is not kept for a ticket taken after it.
        EXPECT_FALSE((co_await with_time_limit(5ms, n.wait(n.ticket()))).ok());
    });
}

TEST(Notify, WakeBetweenTicketAndWaitIsNotLostAndCancelledWaitLeaves) {
    run([]() -> asio::awaitable<void> {
        // Held by pointer so that the Notify can be destroyed partway through the test.
        auto n = std::make_unique<Notify>();
        auto t = n->ticket();
        n->notify_waiters();  // after the check, before the wait
        // The ticket is older than the wake-up, so the wait ends at once; the limit only guards
        // against a hang.
        auto at_once = co_await with_time_limit(1s, n->wait(t));
        EXPECT_TRUE(at_once.ok());

        // A cancelled wait throws operation_aborted and is forgotten: the
        // next wake-up finds only the waiters still there.
        bool aborted = false;
        try {
            asio::cancellation_signal cancel;
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer soon(ex, 2ms);
            soon.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
            // Spawned with its own slot, so the signal cancels this wait and not the test body.
            // The exception comes back through the co_await.
            co_await asio::co_spawn(ex, n->wait(n->ticket()),
                                    asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
        } catch (const std::system_error& e) {
            // Any other system_error leaves the flag false and fails the test.
            aborted = e.code() == asio::error::operation_aborted;
        }
        EXPECT_TRUE(aborted);
        n->notify_waiters();

        // A wait outlives the Notify it came from and ends with its caller's cancellation.
        auto orphan = n->wait(n->ticket());
        // Nothing can wake `orphan` from here on, so only the limit's cancellation can end it.
        n.reset();
        EXPECT_FALSE((co_await with_time_limit(5ms, std::move(orphan))).ok());
    });
}

// ---------------------------------------------------------------------- tasks

TEST(Task, JoinGivesValuePanicOrCancellation) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto value = spawn(ex, []() -> asio::awaitable<int> { co_return 3; }());
        // Yields first, so the exception is thrown after a suspension and not during the task's
        // first run.
        auto panics = spawn(ex, []() -> asio::awaitable<int> {
            co_await yield_now();
            throw std::runtime_error("session present");
        }());
        auto forever = spawn(ex, sleep_for(1h));
        auto v = co_await value.join();
        EXPECT_EQ(*v, 3);
        auto p = co_await panics.join();
        CO_ASSERT_FALSE(p.ok());
        EXPECT_TRUE(p.error().is_panic());
        // The exception's what() text becomes the error's message, and to_string adds the prefix.
        EXPECT_EQ(p.error().to_string(), "task panicked: session present");
        EXPECT_FALSE(forever.is_finished());
        forever.abort();
        // The abort only requests the end; join is what waits for it.
        auto c = co_await forever.join();
        CO_ASSERT_FALSE(c.ok());
        EXPECT_EQ(c.error().to_string(), "task was cancelled");
        EXPECT_TRUE(forever.is_finished());
    });
}

TEST(Task, TaskOnAnotherThreadsContextAndTornDownContext) {
    run([]() -> asio::awaitable<void> {
        asio::io_context worker;
        // `guard` is the task's join handle, not a work guard. The spawned task is itself the work
        // that keeps run() going, so it is spawned before the thread starts.
        auto guard = std::make_unique<JoinHandle<int>>(spawn(worker, []() -> asio::awaitable<int> {
            co_await sleep_for(5ms);
            co_return 8;
        }()));
        std::thread t([&worker] { worker.run(); });
        auto r = co_await guard->join();
        t.join();
        EXPECT_EQ(*r, 8);

        // A context destroyed before its task ended: the joiner is not left waiting.
        auto ctx = std::make_unique<asio::io_context>();
        // This context is never run, so the task cannot end by itself; destroying the context has
        // to settle its outcome.
        auto h = spawn(*ctx, sleep_for(1h));
        ctx.reset();
        auto gone = co_await with_time_limit(2s, h.join());
        CO_ASSERT_TRUE(gone.ok());
        // The outer Result is the limit's and the inner one the task's; the arrow reaches the
        // inner one.
        EXPECT_TRUE(gone->error().is_cancelled());
    });
}

TEST(TaskSet, TakeFinishedWaitUnderDeadlineAndAbortAll) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TaskSet<int> set;
        auto delayed = [](int v, Duration d) -> asio::awaitable<int> {
            co_await sleep_for(d);
            co_return v;
        };
        // An empty set answers nullopt at once, as there is nothing to wait for.
        EXPECT_FALSE((co_await set.next()).has_value());  // empty
        set.spawn(ex, delayed(1, 0ms));
        set.spawn(ex, delayed(2, 30ms));
        auto slow = set.spawn(ex, delayed(3, 1h));
        EXPECT_EQ(set.size(), 3u);
        // The body has not suspended since the spawns, so even the 0 ms task has had no chance to
        // end.
        EXPECT_FALSE(set.try_next().has_value());
        auto a = co_await set.next();
        EXPECT_EQ(**a, 1);
        // The wait for the next one is cut short; its outcome is not lost.
        auto cut = co_await with_time_limit(1ms, set.next());
        EXPECT_FALSE(cut.ok());
        co_await sleep_for(60ms);
        // Task 2 ended during the sleep with nobody waiting; its outcome was kept for this call.
        auto b = set.try_next();
        CO_ASSERT_TRUE(b.has_value());
        EXPECT_EQ(**b, 2);
        EXPECT_FALSE(slow.is_finished());
        set.abort_all();
        // An aborted task still has to be collected: its cancellation comes out of next() like any
        // other outcome, and only then is the set empty.
        auto c = co_await set.next();
        CO_ASSERT_TRUE(c.has_value());
        EXPECT_TRUE(c->error().is_cancelled());
        EXPECT_TRUE(set.empty());
    });
}

TEST(Blocking, JobsRunOffTheContextAndOutliveTheirLimit) {
    run([]() -> asio::awaitable<void> {
        BlockingPool pool(2);
        auto io_thread = std::this_thread::get_id();
        auto where = co_await pool.run([] { return std::this_thread::get_id(); });
        EXPECT_NE(*where, io_thread);
        // An exception in a job does not cross into the awaiting coroutine; it arrives as a
        // JoinError, as for a task.
        auto boom = co_await pool.run([]() -> int { throw std::runtime_error("disk"); });
        EXPECT_EQ(boom.error().to_string(), "task panicked: disk");

        // Shared with the job by value, because the job goes on after the wait for it has been
        // given up.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto started = Clock::now();
        auto job = [finished] {
            std::this_thread::sleep_for(150ms);
            finished->store(true);
        };
        // A running blocking call cannot be interrupted, so the limit ends only the wait; the job
        // keeps its pool thread for the full 150 ms.
        auto r = co_await with_time_limit(20ms, pool.run(job));
        EXPECT_FALSE(r.ok());
        // Below the job's 150 ms, so the caller cannot have waited for the job to end.
        EXPECT_LT(since(started), 120ms);
        EXPECT_FALSE(finished->load());
        pool.join();  // the job runs to its end; its result is dropped
        EXPECT_TRUE(finished->load());

        auto shared = co_await run_blocking([] { return 4; });
        EXPECT_EQ(*shared, 4);
    });
}
