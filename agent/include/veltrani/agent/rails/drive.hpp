// Driving a device when this computer holds it: make it show the pass's
// effective target (or stop spoofing when the target is disabled) and build
// its status. A Wi-Fi tunnel rail skips the Developer Mode query; the usbmux
// rails ask for trust and Developer Mode first and apply only when both are
// in order. Every failure ends up in the status; the call always gives one.
//
// `app_answered`: the companion-app exchange is on and the app's
// desired.json read succeeded, which proves a Wi-Fi device reachable.
// `known`: what the pass read for the phone's mark (leftover.hpp): what is
// wanted there, and what the other computers show.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "veltrani/agent/rails/leftover.hpp"
#include "veltrani/agent/rails/rail_pass.hpp"
#include "veltrani/state/desired.hpp"
#include "veltrani/state/route.hpp"
#include "veltrani/state/status.hpp"
#include "veltrani/state/steering.hpp"

namespace veltrani::agent {

inline constexpr std::string_view kReconcileLogTarget = "veltrani_gps_agent::reconcile";

struct MarkKnown {
    // None: what the target alone tells (a target that is off or can never
    // be shown wants nothing), the pass having read what is wanted.
    std::optional<Wanted> wanted;
    OthersSeen others;
};

asio::awaitable<state::StatusReport> drive_device(state::DesiredState effective, bool app_answered,
                                                  std::shared_ptr<RailContext> rail_context,
                                                  std::optional<state::RouteStatus> route_status,
                                                  std::optional<state::SteeringStatus> steering_status,
                                                  bool steering_active, MarkKnown known = {});

asio::awaitable<state::StatusReport> wireless_drive(state::DesiredState effective, bool app_answered,
                                                    std::shared_ptr<RailContext> rail_context,
                                                    MarkKnown known = {});
asio::awaitable<state::StatusReport> usbmux_drive(state::DesiredState effective,
                                                  std::shared_ptr<RailContext> rail_context,
                                                  MarkKnown known = {});

// The phone's mark by the rule of leftover.hpp: settled, kept, or its owed
// clear sent (throttled to one every 30 s on the rail's clock). A set this
// pass tried that the device answered without an image settles it too. True
// when the device answered a clear now.
asio::awaitable<bool> settle_mark(std::shared_ptr<RailContext> rail_context, MarkFacts facts,
                                  std::optional<state::ControllerError> apply_error = std::nullopt);
// What a target alone tells of what is wanted: nothing for one that is off
// or can never be shown (a coordinate out of range).
Wanted wanted_by_target(const state::DesiredState& effective);
// Whose clear after_clear is told of.
enum class ClearSource : std::uint8_t {
    ThisRail,     // the rail's own: said at once when it does not land
    Predecessor,  // of a rail this one replaced: said only should the mark outlast the pass
};
// A clear that did not land leaves the phone's mark (its owed clear carries
// it on); one that landed settles the mark.
void after_clear(RailContext& rail_context, const core::CtlResult<void>& cleared,
                 ClearSource source = ClearSource::ThisRail);
// The warning that a clear did not reach the device.
void warn_clear_not_landed(const RailContext& rail_context, const std::string& why);
// What the status says of the mark while nothing more urgent needs saying.
void say_mark(const RailContext& rail_context, state::StatusReport& status);

}  // namespace veltrani::agent
