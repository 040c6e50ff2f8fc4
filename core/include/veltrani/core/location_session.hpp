// A location session keeps one coordinate applied on one device: a task
// sets it again a fixed interval after each successful application, retries
// a failed one with exponential back-off, and marks the session lost when
// every retry failed. The rail drives it with apply_desired_location and
// stop_location_session_step; the status publisher reads session_snapshot.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "veltrani/async/task.hpp"
#include "veltrani/async/watch.hpp"
#include "veltrani/core/device_ops.hpp"
#include "veltrani/platform/clock.hpp"

namespace veltrani::core {

struct HoldSettings {
    std::chrono::milliseconds reapply_interval{5000};
    std::chrono::milliseconds retry_base_delay{500};
    std::uint32_t max_retries = 3;
};

struct Coordinate {
    double latitude = 0;
    double longitude = 0;
    // Floating-point equality: a NaN never matches.
    bool operator==(const Coordinate&) const = default;
};

struct SessionSnapshot {
    enum class State { Idle, Spoofing, Lost };
    State state = State::Idle;
    Coordinate coordinate;  // meaningful for Spoofing and Lost

    static SessionSnapshot idle() { return {}; }
    static SessionSnapshot spoofing(Coordinate c) { return {State::Spoofing, c}; }
    static SessionSnapshot lost(Coordinate c) { return {State::Lost, c}; }
    bool operator==(const SessionSnapshot&) const = default;
};

// Shared by the session and its task, guarded by its mutex.
struct SessionStateRecord {
    std::mutex mutex;
    SessionSnapshot snapshot;
    std::uint64_t generation = 0;  // of the task that owns `snapshot`
    bool task_alive = false;       // that task has not ended yet
    // When the device last accepted an application of the session's task.
    std::optional<std::chrono::steady_clock::time_point> last_applied;
};

class LocationSession {
public:
    // Every interval and back-off is measured on `clock`, which outlives the
    // session and its task.
    LocationSession(std::shared_ptr<DeviceOps> ops, HoldSettings settings,
                    const platform::Clock& clock = platform::system_clock());
    ~LocationSession();
    LocationSession(const LocationSession&) = delete;
    LocationSession& operator=(const LocationSession&) = delete;

    const std::shared_ptr<DeviceOps>& ops() const { return ops_; }
    const HoldSettings& settings() const { return settings_; }
    const platform::Clock& clock() const { return *clock_; }

private:
    friend SessionSnapshot session_snapshot(LocationSession& session);
// Whether the session is spoofing and the device accepted its location
// within the last re-apply interval: evidence that the device is there. A
// phone that went away stops giving it after at most one interval, however
// long the failing re-apply and its retries then take.
bool session_heard_from_device(LocationSession& session);
    friend bool session_heard_from_device(LocationSession& session);
    friend bool session_overdue(LocationSession& session);
    friend asio::awaitable<void> start_location_session(LocationSession& session, Coordinate target);
    friend asio::awaitable<void> retarget_location_session(LocationSession& session, Coordinate target);
    friend asio::awaitable<bool> stop_location_session(LocationSession& session);
    friend asio::awaitable<CtlResult<void>> stop_location_session_step(LocationSession& session);
    friend asio::awaitable<void> abandon_location_session(LocationSession& session);

    // Takes the target sender and the task handle out (either may be none).
    std::pair<std::optional<async::WatchSender<std::optional<Coordinate>>>, std::optional<async::JoinHandle<void>>>
    take_parts();

    HoldSettings settings_;
    const platform::Clock* clock_;
    std::shared_ptr<DeviceOps> ops_;
    std::shared_ptr<SessionStateRecord> state_;
    std::mutex sender_mutex_;
    std::optional<async::WatchSender<std::optional<Coordinate>>> target_sender_;
    std::mutex task_mutex_;
    std::optional<async::JoinHandle<void>> task_;
};

// A copy of the state. A session whose hold task has ended while the state
// still said spoofing counts as lost.
SessionSnapshot session_snapshot(LocationSession& session);
// Whether the session is spoofing and the device accepted its location
// within the last re-apply interval: evidence that the device is there. A
// phone that went away stops giving it after at most one interval, however
// long the failing re-apply and its retries then take.
bool session_heard_from_device(LocationSession& session);
// Whether the hold task is alive and spoofing but the device has accepted
// nothing for one and a half re-apply intervals: the re-apply due by then has
// not been answered, so the device is gone as far as anyone can tell,
// however long that re-apply and its retries go on waiting.
bool session_overdue(LocationSession& session);

// Show `target`: nothing when already spoofing it; a retarget while spoofing
// another one; else one set (with one mount and one more set when the image
// is missing or the service unavailable), then a new session.
asio::awaitable<CtlResult<void>> apply_desired_location(LocationSession& session, DeviceOps& ops, Coordinate target);

asio::awaitable<void> start_location_session(LocationSession& session, Coordinate target);
asio::awaitable<void> retarget_location_session(LocationSession& session, Coordinate target);
// True when a task handle was stored; waits for that task to end.
asio::awaitable<bool> stop_location_session(LocationSession& session);
// Tells the hold task to stop and aborts it at once, before this returns: a
// re-apply in flight is given up, its answer not waited for. The returned
// step waits for the aborted task's end (which comes at once), so no
// re-apply can follow whatever is sent after it. Sends nothing itself.
asio::awaitable<void> abandon_location_session(LocationSession& session);
// Stop, clear the device's location, state idle. Runs to its end even when
// the caller stops waiting, so a started stop always sends its clear. A
// clear that fails is sent again as a failed set is (not after a time-out).
// Gives the clear's last answer (ok when nothing was held):
// clear_left_nothing tells whether the phone is left showing nothing; when
// it is not, the session is idle all the same, and the phone's mark is the
// caller's to keep.
asio::awaitable<CtlResult<void>> stop_location_session_step(LocationSession& session);

// One application with bounded retries: the last error when all failed. The
// back-off is measured on `clock`.
asio::awaitable<CtlResult<void>> hold_location(DeviceOps& ops, const HoldSettings& settings, Coordinate target,
                                               const platform::Clock* clock = &platform::system_clock());

// One clear, sent again as a failed set is (the same back-off) until it
// leaves nothing shown (clear_left_nothing: it landed, or the device has no
// image mounted); the last answer. A
// time-out is not tried again here: each try would wait out its whole
// limit.
asio::awaitable<CtlResult<void>> clear_with_retries(std::shared_ptr<DeviceOps> ops, HoldSettings settings,
                                                    const platform::Clock* clock = &platform::system_clock());

// The wait before retry n (base × 2^n, the multiplier saturating at 2^32-1).
std::chrono::milliseconds hold_retry_delay(const HoldSettings& settings, std::uint32_t n);

}  // namespace veltrani::core
