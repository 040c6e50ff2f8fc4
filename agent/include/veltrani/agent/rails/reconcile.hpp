// One reconcile pass: what is wanted for the device (its desired.json, or the
// companion app's copy), folded with its control file, played along a route
// or steered, then applied when this computer drives the device, published
// to the app, and handed back as the device's status. A pass never fails as
// a whole; every failure becomes a log line, a status field or the publish
// outcome.
#pragma once

#include <asio/awaitable.hpp>

#include "veltrani/agent/rails/rail_pass.hpp"
#include "veltrani/state/control.hpp"
#include "veltrani/state/desired.hpp"

namespace veltrani::agent {

// The desired state with the control file folded in: a pause disables it;
// otherwise the control's steering and route fill only what the desired
// state leaves empty.
state::DesiredState merge_desired_with_control(state::DesiredState desired, const state::DeviceControl& control);

asio::awaitable<RailPassResult> rail_reconcile_pass(RailPassInput input);

// The runner the run loop's rail manager uses.
PassRunner reconcile_pass_runner();

}  // namespace veltrani::agent
