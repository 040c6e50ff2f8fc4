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
    // the passes keep themselves.
    RailContext(std::shared_ptr<core::DeviceOps> ops_in, core::HoldSettings hold, RailLink link,
                std::shared_ptr<const platform::Clock> clock_in = nullptr);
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

    // The mark: the device may show a location that no running computer
    // holds, left by an earlier run, by a rail of this run that lost it, or
    // by a clear of this rail that did not land. Set before the rail's first
    // pass, or by the pass whose clear failed; the passes settle it by the
    // rule of leftover.hpp. The rest is the passes' own, one pass at a time.
    std::atomic<bool> leftover_due{false};
    // The mark is this rail's own: a clear it sent did not land.
    bool leftover_ours = false;
    // When the clear for it was last sent (on `clock`): one clear, and
    // another only after a while should it fail.
    std::optional<std::chrono::steady_clock::time_point> leftover_tried_at;
    // What the status says once it settled that way while nothing else needs
    // saying (cleared, or no image); empty when nothing.
    std::string_view leftover_note;
    std::optional<std::string> leftover_error;  // why that clear failed

    // Where the device's status is kept, so that the first set of a hold is
    // preceded by the mark on disk (none in tests that keep no files).
    std::optional<std::filesystem::path> data_dir;
    // Held while the device's status file is written: by the run loop, and
    // by the pass that records the mark before a hold's first set.
    std::mutex status_file_mutex;
    // A hold's first set is on its way: until the pass's own status speaks,
    // every status written for the device keeps the mark.
    std::atomic<bool> hold_starting{false};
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
