#include "veltrani/core/location_session.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <limits>
#include <stdexcept>

#include "veltrani/async/clock_wait.hpp"
#include "veltrani/async/time_limit.hpp"

namespace veltrani::core {

namespace {

using Target = std::optional<Coordinate>;

std::atomic<std::uint64_t> next_generation{1};

// Ends the task's ownership of the state: marks it gone, and lost when the
// last application failed. Retargets look at the same flag under the same
// lock, so they never hand a coordinate to a task that has ended.
struct TaskEnd {
    std::shared_ptr<SessionStateRecord> state;
    std::uint64_t generation;
    std::optional<Coordinate> lost;
    ~TaskEnd() {
        std::lock_guard guard(state->mutex);
        if (state->generation != generation) return;
        state->task_alive = false;
        if (lost) state->snapshot = SessionSnapshot::lost(*lost);
    }
};

// Which came first: the re-apply timer (false) or a new target version
// (true: `changed` carries whether the channel is still open).
asio::awaitable<std::optional<bool>> hold_wait_select(const platform::Clock* clock, std::chrono::milliseconds interval,
                                                      async::WatchReceiver<Target>& receiver) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (async::sleep_for(*clock, interval) || receiver.changed());
    if (outcome.index() == 0) co_return std::nullopt;
    co_return std::get<1>(outcome);
}

asio::awaitable<void> location_session_task(HoldSettings settings, const platform::Clock* clock,
                                            std::shared_ptr<DeviceOps> ops, Coordinate start,
                                            async::WatchReceiver<Target> receiver,
                                            std::shared_ptr<SessionStateRecord> state, std::uint64_t generation) {
    TaskEnd end{state, generation, std::nullopt};
    if (!receiver.get()) co_return;  // stopped before it first ran
    auto heard = [&] {
        std::lock_guard guard(state->mutex);
        if (state->generation == generation) state->last_applied = clock->steady_now();
    };
    Coordinate current = start;
    if (!(co_await hold_location(*ops, settings, current, clock))) {
        end.lost = start;
        co_return;
    }
    heard();
    for (;;) {
        // Measured from the end of the last application, not on a cadence.
        auto woke = co_await hold_wait_select(clock, settings.reapply_interval, receiver);
        if (woke) {
            if (!*woke) co_return;  // channel closed
            Target latest = receiver.get();
            if (!latest) co_return;
            current = *latest;
        }
        if (!(co_await hold_location(*ops, settings, current, clock))) {
            end.lost = start;
            co_return;
        }
        heard();
    }
}

}  // namespace

std::chrono::milliseconds hold_retry_delay(const HoldSettings& settings, std::uint32_t n) {
    const std::uint64_t multiplier = n >= 32 ? 0xFFFFFFFFull : (std::uint64_t{1} << n);
    const auto base = static_cast<std::uint64_t>(settings.retry_base_delay.count());
    if (multiplier != 0 && base > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / multiplier)
        throw std::overflow_error("retry delay out of range");
    return std::chrono::milliseconds(static_cast<std::int64_t>(base * multiplier));
}

asio::awaitable<CtlResult<void>> hold_location(DeviceOps& ops, const HoldSettings& settings, Coordinate target,
                                               const platform::Clock* clock) {
    std::uint32_t n = 0;
    for (;;) {
        auto result = co_await ops.set_location(target.latitude, target.longitude);
        if (result) co_return result;
        if (n >= settings.max_retries) co_return result;
        co_await async::sleep_for(*clock, hold_retry_delay(settings, n));
        if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
    }
}

LocationSession::LocationSession(std::shared_ptr<DeviceOps> ops, HoldSettings settings, const platform::Clock& clock)
    : settings_(settings), clock_(&clock), ops_(std::move(ops)), state_(std::make_shared<SessionStateRecord>()) {}

// The sender goes (closing the channel) and the task handle is dropped
// without waiting: a running task ends at its next wait, clearing nothing.
LocationSession::~LocationSession() = default;

bool session_heard_from_device(LocationSession& session) {
    std::lock_guard guard(session.state_->mutex);
    if (session.state_->snapshot.state != SessionSnapshot::State::Spoofing || !session.state_->task_alive) return false;
    const auto& last = session.state_->last_applied;
    return last && session.clock_->steady_now() - *last <= session.settings_.reapply_interval;
}

bool session_overdue(LocationSession& session) {
    std::lock_guard guard(session.state_->mutex);
    if (session.state_->snapshot.state != SessionSnapshot::State::Spoofing || !session.state_->task_alive) return false;
    const auto& last = session.state_->last_applied;
    const auto allowance = session.settings_.reapply_interval + session.settings_.reapply_interval / 2;
    return last && session.clock_->steady_now() - *last > allowance;
}

SessionSnapshot session_snapshot(LocationSession& session) {
    std::lock_guard guard(session.state_->mutex);
    SessionSnapshot s = session.state_->snapshot;
    if (s.state == SessionSnapshot::State::Spoofing && !session.state_->task_alive)
        return SessionSnapshot::lost(s.coordinate);
    return s;
}

namespace {

using SenderSlot = std::optional<async::WatchSender<Target>>;
using TaskSlot = std::optional<async::JoinHandle<void>>;

// Aborts a hold task whose stop was given up before it ended: left running
// unowned, a task in its retries could still set a location after the
// clear that follows the stop.
struct AbortUnlessJoined {
    std::optional<async::AbortHandle> task;
    ~AbortUnlessJoined() {
        if (task) task->abort();
    }
};

// Tells the task to stop, closes its channel and waits for its end.
asio::awaitable<bool> finish_stop(SenderSlot sender, TaskSlot task) {
    if (sender) {
        (void)sender->send(Target{});
        sender.reset();
    }
    if (!task) co_return false;
    AbortUnlessJoined guard{task->abort_handle()};
    (void)co_await task->join();  // an abnormal end is ignored
    guard.task.reset();
    co_return true;
}

asio::awaitable<void> finish_abandon(SenderSlot sender, TaskSlot task) {
    (void)co_await finish_stop(std::move(sender), std::move(task));
}

}  // namespace

std::pair<SenderSlot, TaskSlot> LocationSession::take_parts() {
    SenderSlot sender;
    {
        std::lock_guard guard(sender_mutex_);
        sender.swap(target_sender_);
    }
    TaskSlot task;
    {
        std::lock_guard guard(task_mutex_);
        task.swap(task_);
    }
    return {std::move(sender), std::move(task)};
}

asio::awaitable<bool> stop_location_session(LocationSession& session) {
    auto [sender, task] = session.take_parts();
    co_return co_await finish_stop(std::move(sender), std::move(task));
}

asio::awaitable<void> abandon_location_session(LocationSession& session) {
    auto [sender, task] = session.take_parts();
    if (task) task->abort();
    return finish_abandon(std::move(sender), std::move(task));
}

asio::awaitable<void> start_location_session(LocationSession& session, Coordinate target) {
    co_await stop_location_session(session);
    auto [sender, receiver] = async::make_watch<Target>(Target(target));
    const std::uint64_t generation = next_generation.fetch_add(1);
    {
        std::lock_guard guard(session.state_->mutex);
        session.state_->snapshot = SessionSnapshot::spoofing(target);
        session.state_->generation = generation;
        session.state_->task_alive = true;
        session.state_->last_applied.reset();
    }
    auto executor = co_await asio::this_coro::executor;
    auto handle = async::spawn(executor, location_session_task(session.settings_, session.clock_, session.ops_, target,
                                                               std::move(receiver), session.state_, generation));
    {
        std::lock_guard guard(session.sender_mutex_);
        session.target_sender_.emplace(std::move(sender));
    }
    {
        std::lock_guard guard(session.task_mutex_);
        session.task_.emplace(std::move(handle));
    }
}

asio::awaitable<void> retarget_location_session(LocationSession& session, Coordinate target) {
    bool handed_over = false;
    {
        // Under the state lock the task cannot end unnoticed: either it is
        // alive and takes the new target, or we start a new session.
        std::lock_guard guard(session.state_->mutex);
        if (session.state_->task_alive) {
            std::lock_guard sender_guard(session.sender_mutex_);
            if (session.target_sender_ && session.target_sender_->send(Target(target))) {
                session.state_->snapshot = SessionSnapshot::spoofing(target);
                handed_over = true;
            }
        }
    }
    if (!handed_over) co_await start_location_session(session, target);
}

// A connection the phone ended since the last set fails the first try, and
// the controller's next try goes out on a fresh one.
asio::awaitable<CtlResult<void>> clear_with_retries(std::shared_ptr<DeviceOps> ops, HoldSettings settings,
                                                    const platform::Clock* clock) {
    std::uint32_t n = 0;
    for (;;) {
        auto result = co_await ops->clear_location();
        if (clear_left_nothing(result)) co_return result;
        if (n >= settings.max_retries || result.error().kind() == ControllerErrorKind::Timeout) co_return result;
        co_await async::sleep_for(*clock, hold_retry_delay(settings, n));
        if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
    }
}

asio::awaitable<CtlResult<void>> stop_location_session_step(LocationSession& session) {
    bool was_active = false;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(session.state_->mutex);
        was_active = session.state_->snapshot.state != SessionSnapshot::State::Idle;
        generation = session.state_->generation;
    }
    auto [sender, task] = session.take_parts();
    // The rest runs as a task of its own that owns what it needs, so a caller
    // that stops waiting cannot cut the stop in half: the clear is sent
    // whenever a location was being held.
    auto body = [](SenderSlot sender, TaskSlot task, bool was_active, std::uint64_t generation,
                   std::shared_ptr<SessionStateRecord> state, std::shared_ptr<DeviceOps> ops, HoldSettings settings,
                   const platform::Clock* clock) -> asio::awaitable<CtlResult<void>> {
        const bool had_task = co_await finish_stop(std::move(sender), std::move(task));
        CtlResult<void> cleared;
        if (had_task || was_active) cleared = co_await clear_with_retries(ops, settings, clock);
        std::lock_guard guard(state->mutex);
        // A session started while this stop was on its way is not ours to
        // end: idle would hide the coordinate it holds.
        // The hold has ended either way; a clear that did not land is the
        // caller's to carry on.
        if (state->generation == generation) state->snapshot = SessionSnapshot::idle();
        co_return cleared;
    };
    auto executor = co_await asio::this_coro::executor;
    auto handle = async::spawn(executor, body(std::move(sender), std::move(task), was_active, generation,
                                              session.state_, session.ops_, session.settings_, session.clock_));
    auto joined = co_await handle.join();
    if (!joined) co_return err(ControllerError::other("the stop of the location session ended abnormally"));
    co_return std::move(joined).value();
}

asio::awaitable<CtlResult<void>> apply_desired_location(LocationSession& session, DeviceOps& ops, Coordinate target) {
    const SessionSnapshot now = session_snapshot(session);
    if (now.state == SessionSnapshot::State::Spoofing) {
        if (now.coordinate == target) co_return CtlResult<void>{};
        co_await retarget_location_session(session, target);
        co_return CtlResult<void>{};
    }
    auto first = co_await ops.set_location(target.latitude, target.longitude);
    if (!first) {
        const auto kind = first.error().kind();
        if (kind != ControllerErrorKind::DeveloperImageNotMounted &&
            kind != ControllerErrorKind::LocationServiceUnavailable)
            co_return first;
        auto mounted = co_await ops.mount_developer_image();
        // A service that failed may have wanted the image, or may just have
        // gone away: only a device known to lack the image is told about
        // the mount's failure.
        if (!mounted) {
            if (kind == ControllerErrorKind::DeveloperImageNotMounted) co_return mounted;
            co_return first;
        }
        auto second = co_await ops.set_location(target.latitude, target.longitude);
        if (!second) co_return second;
    }
    co_await start_location_session(session, target);
    co_return CtlResult<void>{};
}

}  // namespace veltrani::core
