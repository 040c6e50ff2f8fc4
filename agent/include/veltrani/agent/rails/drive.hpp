// Driving a device when this computer holds it: make it show the pass's
// effective target (or stop spoofing when the target is disabled) and build
// its status. A Wi-Fi tunnel rail skips the Developer Mode query; the usbmux
// rails ask for trust and Developer Mode first and apply only when both are
// in order. Every failure ends up in the status; the call always gives one.
//
// `app_answered`: the companion-app exchange is on and the app's
// desired.json read succeeded, which proves a Wi-Fi device reachable.
// `wanted_known`: the pass read what is wanted (the local file, the app's
// answer, or the phone's word that the app is not on it) rather than taking
// the rail's cached copy; only then does a device an earlier run may have
// left showing a location get its clear.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "veltrani/agent/rails/rail_pass.hpp"
#include "veltrani/state/desired.hpp"
#include "veltrani/state/route.hpp"
#include "veltrani/state/status.hpp"
#include "veltrani/state/steering.hpp"

namespace veltrani::agent {

inline constexpr std::string_view kReconcileLogTarget = "veltrani_gps_agent::reconcile";

asio::awaitable<state::StatusReport> drive_device(state::DesiredState effective, bool app_answered,
                                                  std::shared_ptr<RailContext> rail_context,
                                                  std::optional<state::RouteStatus> route_status,
                                                  std::optional<state::SteeringStatus> steering_status,
                                                  bool steering_active, bool wanted_known = true);

asio::awaitable<state::StatusReport> wireless_drive(state::DesiredState effective, bool app_answered,
                                                    std::shared_ptr<RailContext> rail_context,
                                                    bool wanted_known = true);
asio::awaitable<state::StatusReport> usbmux_drive(state::DesiredState effective,
                                                  std::shared_ptr<RailContext> rail_context,
                                                  bool wanted_known = true);

}  // namespace veltrani::agent
