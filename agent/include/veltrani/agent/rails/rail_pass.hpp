// What one rail shares with its passes, and what a reconcile pass takes in
// and hands back.
#pragma once

#include <atomic>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "veltrani/agent/rails/arbitration.hpp"
#include "veltrani/agent/rails/phone_record.hpp"
#include "veltrani/core/device_ops.hpp"
#include "veltrani/core/location_session.hpp"
#include "veltrani/platform/clock.hpp"
#include "veltrani/result.hpp"
#include "veltrani/state/desired.hpp"
#include "veltrani/state/remediation.hpp"
#include "veltrani/state/status.hpp"

namespace veltrani::agent {

// How a rail reaches its device; the order is the run loop's plan order.
enum class RailLink : std::uint8_t { UsbCable = 0, WirelessTunnel = 1, WifiSyncUsbmux = 2 };

// "UsbCable", "WirelessTunnel", "WifiSyncUsbmux" (the `link` log field).
std::string_view rail_link_name(RailLink link);

// Shared by a rail and its passes; lives as long as either holds it.
struct RailContext {
    // `clock_in`: the rail's clock (the machine's when none), for the waits
    // the passes keep themselves. `phone_in`: the phone's record, which the
    // rail's controller is told to consult (a record of its own when none).
    RailContext(std::shared_ptr<core::DeviceOps> ops_in, core::HoldSettings hold, RailLink link,
                std::shared_ptr<const platform::Clock> clock_in = nullptr,
                std::shared_ptr<PhoneRecord> phone_in = nullptr);
    RailContext(const RailContext&) = delete;
    RailContext& operator=(const RailContext&) = delete;

    std::shared_ptr<core::DeviceOps> ops;
    std::shared_ptr<const platform::Clock> clock;
    core::LocationSession session;
    std::string udid;  // set by the rail's maker, for the passes' log lines
    std::string agent_version;
    bool wireless = false;  // the link is WirelessTunnel
    bool not_usb = false;   // the link is not UsbCable

    // The app's route.json this rail refused, with the stamp the phone gave
    // it: while the phone states the same size and time, the file is not
    // fetched again. Only the rail's pass touches it, one pass at a time.
    struct RefusedAppRoute {
        core::AppFileStamp stamp;
        std::string problem;
    };
    std::optional<RefusedAppRoute> refused_app_route;

    // True while the rail's pass waits on the companion app's files (the
    // app-container service), so the run loop can show the phone meanwhile.
    std::atomic<bool> awaiting_app{false};

    // The phone's record, shared with every other rail of the phone: its
    // mark and what this computer set there (phone_record.hpp). The passes
    // settle the mark by the rule of leftover.hpp.
    std::shared_ptr<PhoneRecord> phone;
    // When this rail last sent the clear owed for the mark (on `clock`): one
    // clear, and another only after a while should it fail. A rail on a new
    // road tries at once. The passes' own, one pass at a time.
    std::optional<std::chrono::steady_clock::time_point> leftover_tried_at;
};

state::SessionState to_session_state(core::SessionSnapshot::State state);
// The session's state now, as the status records name it.
state::SessionState session_state_of(RailContext& context);
// What the status builders read of the rail, the session taken now.
state::RailStatusInputs status_inputs(RailContext& context);

struct RailPassInput {
    state::DesiredState cached_desired;
    std::filesystem::path data_dir;
    std::string udid;
    std::string controller_id;
    std::string controller_name;
    std::optional<std::string> app_bundle_id;  // present: the companion-app exchange is on
    std::optional<OwnershipDecision> cached_ownership;
    // The rail's last decision whatever its age (none before the first).
    std::optional<OwnershipDecision> last_ownership;
    std::shared_ptr<core::DeviceOps> ops;
    std::shared_ptr<RailContext> rail_context;
    bool was_spoofing = false;
    std::shared_ptr<const platform::Clock> clock;
    // Sessions of rails this one replaced: stopped (and cleared) before the
    // pass drives the device, so their hold tasks cannot follow our set.
    std::vector<std::shared_ptr<RailContext>> predecessors;
};

struct RailPassResult {
    state::DesiredState desired;  // as read, before merging
    state::StatusReport status;
    PublishOutcome publish;
    std::string udid;
    std::optional<OwnershipDecision> ownership_to_cache;  // decided afresh in this pass
};

using PassRunner = std::function<asio::awaitable<RailPassResult>(RailPassInput)>;

}  // namespace veltrani::agent
