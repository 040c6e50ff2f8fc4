// The rails: one per device the run loop plans, each owning the device's
// controller, its location session and what the agent remembers about the
// device between ticks. The manager keeps the live rails, the recently
// retired ones and the bookkeeping of the reconcile passes that run for
// them, one pass per rail at a time, each as a task of its own.
//
// Everything here runs on the run loop's task and takes no lock; passes
// share only their rail's DeviceOps object and RailContext.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "veltrani/agent/rails/rail_pass.hpp"
#include "veltrani/async/oneshot.hpp"
#include "veltrani/async/task.hpp"
#include "veltrani/async/threads.hpp"
#include "veltrani/core/device_ops.hpp"
#include "veltrani/core/location_session.hpp"
#include "veltrani/platform/clock.hpp"

namespace veltrani::core {
class SharedDdiDir;
}

namespace veltrani::agent {

inline constexpr std::string_view kRailManagerLogTarget = "veltrani_gps_agent::rail_manager";

// Retired rails leave their carry-over behind this long.
inline constexpr std::chrono::seconds kRetiredKeep{300};
// The reconnect back-off never waits longer than this.
inline constexpr std::chrono::seconds kMaxReconnectBackoff{30};

// One tick's plan: who gets a rail over which link (by link, then udid) and
// which rails go.
struct RailPlan {
    std::vector<std::pair<std::string, RailLink>> admitted;
    std::vector<std::string> retire;
};

// The remote-pairing endpoint of a Wi-Fi device.
struct RailEndpoint {
    asio::ip::address address;
    std::uint16_t port = 0;
    bool operator==(const RailEndpoint&) const = default;
};
using EndpointMap = std::map<std::string, RailEndpoint>;

struct SyncContext {
    std::optional<std::filesystem::path> ddi_dir;  // the developer-image folder setting
    std::filesystem::path data_dir;
};

// What a rail's controller is made from.
struct ControllerSpec {
    std::string udid;
    std::optional<core::WifiEndpoint> wifi;  // none: through usbmux
    std::optional<std::filesystem::path> ddi_dir;
    // The rail manager's folder setting as it changes: every rail's mounts
    // follow the latest one.
    std::shared_ptr<const core::SharedDdiDir> shared_ddi_dir;
};
using ControllerFactory = std::function<std::shared_ptr<core::DeviceOps>(const ControllerSpec&)>;
// A DeviceController for the described device.
ControllerFactory device_controller_factory();

struct Rail {
    std::string udid;
    asio::any_io_executor executor;  // where the rail's tasks run
    RailLink link = RailLink::UsbCable;
    std::optional<RailEndpoint> endpoint;
    std::shared_ptr<core::DeviceOps> ops;
    std::shared_ptr<RailContext> rail_context;
    state::DesiredState cached_desired;
    std::optional<state::StatusReport> last_status;
    std::optional<std::string> publish_error;
    std::uint32_t publish_failures = 0;
    std::optional<OwnershipDecision> ownership;
    std::chrono::steady_clock::time_point ownership_decided_at{};
    std::optional<std::chrono::steady_clock::time_point> retry_at;
    std::uint32_t backoff_steps = 0;
    std::uint32_t disconnected_passes = 0;
    bool was_spoofing = false;
    bool waiting = false;
    std::optional<state::SessionState> last_logged_session;
    // Contexts of the rails this one replaced whose sessions the next pass
    // must stop (and clear) before it drives the device.
    std::vector<std::shared_ptr<RailContext>> predecessors;
};

struct RetiredRail {
    std::chrono::steady_clock::time_point retired_at{};
    state::DesiredState cached_desired;
    std::optional<state::StatusReport> last_status;
    std::optional<std::string> publish_error;
    std::uint32_t publish_failures = 0;
};

// A device that may still show a simulated location this agent has not
// cleared: an earlier run left it so, or its rail went while the clear of
// what it held did not reach it. It stays in the stop's account, whatever
// becomes of its rail, until a pass clears it or shows it a location.
struct Leftover {
    std::string why;           // why it may still show one
    bool earlier_run = false;  // read from the status an earlier run left
};

// What became of a retired rail's clear.
struct SettleOutcome {
    std::string udid;
    bool cleared = false;
};

struct InflightSlot {
    std::chrono::steady_clock::time_point started{};
    async::AbortHandle abort_handle;
    std::uint32_t overrun_ticks = 0;
    std::uint64_t pass_id = 0;  // which pass holds the slot
    // Completes (without a value) once the pass's task has ended.
    std::shared_ptr<async::ReplyReceiver<bool>> ended;
};

// What a pass task yields: its result, or the fault that ended it. The
// wrapper knows its udid, so a pass that died can give its slot back.
struct PassEnd {
    std::string udid;
    std::uint64_t pass_id = 0;
    Result<RailPassResult, async::JoinError> result;
};
using PassOutcome = Result<PassEnd, async::JoinError>;

// What it takes to let go of a removed rail: its pass's end, every hold
// task stopped, then one clear. See stop_and_clear_rail.
struct RailTeardown {
    std::string udid;
    std::optional<RailEndpoint> endpoint;
    std::shared_ptr<RailContext> rail_context;
    std::vector<std::shared_ptr<RailContext>> predecessors;
    std::shared_ptr<async::ReplyReceiver<bool>> pass_ended;
    // The user let go of the phone: a clear that does not land is not the
    // stop's to name.
    bool forgotten = false;
};

// Waits for the rail's aborted pass to end (so it cannot start a hold task
// behind our back), stops every hold task of the rail and its predecessors,
// then clears the device's location once: no re-apply can follow the clear.
asio::awaitable<core::CtlResult<void>> stop_and_clear_rail(RailTeardown teardown);

struct RailManagerDeps {
    asio::any_io_executor executor;  // the manager's own; the rails' when `place` is empty
    std::shared_ptr<const platform::Clock> clock;  // the machine's when none
    ControllerFactory make_controller;
    PassRunner run_pass;
    // Gives each new rail the executor its passes, hold tasks and final clear
    // run on, for the rail's whole life: a device's steps stay on one thread.
    async::Placement place;
};

class RailManager {
public:
    RailManager(core::HoldSettings hold_settings, RailManagerDeps deps);
    ~RailManager();
    RailManager(const RailManager&) = delete;
    RailManager& operator=(const RailManager&) = delete;

    // Spawns, rebuilds and retires rails to match the plan; gives the retired
    // rails (udid, the endpoint's address) in retire order.
    std::vector<std::pair<std::string, std::optional<asio::ip::address>>> sync_rails(const RailPlan& plan,
                                                                                     const EndpointMap& endpoints,
                                                                                     const SyncContext& context);

    std::optional<Rail> remove_rail(std::string_view udid);
    // Aborts the pass it finds.
    std::optional<InflightSlot> remove_pass_slot(std::string_view udid);
    std::optional<RetiredRail> remove_retired(std::string_view udid);

    // A forgotten device: its pass aborted, its rail and carry-over dropped.
    // None when it had no rail; else what stop_and_clear_rail needs.
    std::optional<RailTeardown> forget_rail(std::string_view udid);
    // Every rail, and every retired or forgotten rail whose clear has not
    // ended yet, for the shutdown clear after abandon_passes and
    // abandon_settling.
    std::vector<RailTeardown> shutdown_teardowns();

    // A removed rail whose clear is under way: until `settled` the shutdown
    // clears it too, should the clear be cut short.
    std::uint64_t track_unsettled(RailTeardown teardown);
    void settled(std::uint64_t id);
    // Takes the retired rails' clears that ended since the last look.
    void collect_settled();
    // Aborts the retired rails' clears still running (each hold task they
    // stop is aborted with them) and waits for their ends; their rails stay
    // in shutdown_teardowns. Awaited in the run loop's own expression.
    asio::awaitable<void> abandon_settling();

    // The account of devices that may still show a location (see Leftover),
    // kept in each phone's record. A live rail of the device is told at once,
    // and so is each rail spawned for it later.
    void note_leftover(const std::string& udid, Leftover leftover);
    std::map<std::string, Leftover> leftovers() const;
    bool marked(std::string_view udid) const;
    // The phone's record, made on first use; it outlives every rail of the
    // phone until the phone is forgotten.
    std::shared_ptr<PhoneRecord> phone(const std::string& udid);
    std::shared_ptr<PhoneRecord> find_phone(std::string_view udid) const;
    // What the phone's record says in a status written for it.
    void say_phone(std::string_view udid, state::StatusReport& report) const;
    // A forgotten device's clear, as a task of its own: no other phone's
    // tick waits on it.
    void settle_forgotten(RailTeardown teardown);
    // The retired rails' clears collected since the last call.
    std::vector<SettleOutcome> take_settle_outcomes();

    void update_reconnect_backoff(const std::vector<std::string>& visible, bool enumeration_ok);
    void drive_due_rails(const std::optional<std::string>& app_bundle_id, const std::filesystem::path& data_dir,
                         const std::string& controller_id, const std::string& controller_name);
    void report_overrunning_passes();
    void recover_orphaned_slots();
    void apply_pass_result(PassOutcome outcome);
    std::optional<std::string_view> find_publish_error(std::string_view udid) const;

    // Aborts every pass, waits for their ends and drops their results.
    // Awaited in the run loop's own expression; the manager outlives it.
    asio::awaitable<void> abandon_passes();

    // The running passes; the run loop takes their outcomes (try_next, next).
    async::TaskSet<PassEnd>& passes() { return passes_; }

    const std::unordered_map<std::string, Rail>& rails() const { return rails_; }
    const std::unordered_map<std::string, RetiredRail>& retired() const { return retired_; }
    const std::unordered_map<std::string, InflightSlot>& in_flight() const { return in_flight_; }
    const core::HoldSettings& hold_settings() const { return hold_settings_; }

private:
    void log_session_change(Rail& rail, state::SessionState session);
    RailTeardown teardown_of(Rail rail, std::optional<InflightSlot> slot);

    core::HoldSettings hold_settings_;
    RailManagerDeps deps_;
    std::unordered_map<std::string, Rail> rails_;
    std::unordered_map<std::string, RetiredRail> retired_;
    std::unordered_map<std::string, InflightSlot> in_flight_;
    async::TaskSet<PassEnd> passes_;
    std::uint64_t next_pass_id_ = 0;
    // The developer-image folder of the latest sync, read by every rail's mounts.
    std::shared_ptr<core::SharedDdiDir> ddi_dir_;
    // A retired rail first clears what its session held, as a task of its
    // own so that a device that does not answer holds up no tick.
    struct SettleEnd {
        std::uint64_t id = 0;
        std::string udid;
        core::CtlResult<void> cleared;
        bool forgotten = false;  // the device's account went with it
    };
    async::TaskSet<SettleEnd> settling_;
    std::map<std::uint64_t, RailTeardown> unsettled_;
    std::uint64_t next_unsettled_id_ = 0;
    std::vector<SettleOutcome> settle_outcomes_;
    std::map<std::string, std::shared_ptr<PhoneRecord>, std::less<>> phones_;
};

// The reconnect back-off after `steps` attempts: 2, 4, 8, 16, then 30 s.
std::chrono::seconds reconnect_backoff(std::uint32_t steps);

}  // namespace veltrani::agent
