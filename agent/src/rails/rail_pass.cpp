/*
 * Builds the context a rail's passes share and turns its session and link into status values. The
 * constructor fills in a clock and phone record when given none. Status inputs are then derived
 * from a fresh session snapshot on each call.
 */
#include "veltrani/agent/rails/rail_pass.hpp"

#include "veltrani/agent/state_access.hpp"

namespace veltrani::agent {

std::string_view rail_link_name(RailLink link) {
    switch (link) {
        case RailLink::UsbCable: return "UsbCable";
        case RailLink::WirelessTunnel: return "WirelessTunnel";
        case RailLink::WifiSyncUsbmux: return "WifiSyncUsbmux";
    }
    // Reached only by a value outside the enumerators.
    return "UsbCable";
}

// Members initialise in declaration order, and session reads the member ops because ops_in has
// already been moved from, so ops must be declared before session.
RailContext::RailContext(std::shared_ptr<core::DeviceOps> ops_in, core::HoldSettings hold, RailLink link,
                         std::shared_ptr<const platform::Clock> clock_in, std::shared_ptr<PhoneRecord> phone_in)
    : ops(std::move(ops_in)),
      clock(clock_in ? std::move(clock_in) : shared_system_clock()),
      session(ops, hold),
      agent_version(kAgentVersion),
      wireless(link == RailLink::WirelessTunnel),
      not_usb(link != RailLink::UsbCable),
      phone(phone_in ? std::move(phone_in) : std::make_shared<PhoneRecord>()) {
    if (ops) ops->watch_phone(phone);
}

state::SessionState to_session_state(core::SessionSnapshot::State s) {
    switch (s) {
        case core::SessionSnapshot::State::Idle: return state::SessionState::Idle;
        case core::SessionSnapshot::State::Spoofing: return state::SessionState::Spoofing;
        case core::SessionSnapshot::State::Lost: return state::SessionState::Lost;
    }
    return state::SessionState::Idle;
}

state::SessionState session_state_of(RailContext& context) {
    return to_session_state(core::session_snapshot(context.session).state);
}

// Transport follows not_usb, not wireless: a WifiSyncUsbmux link has wireless false yet reports
// Wireless.
state::RailStatusInputs status_inputs(RailContext& context) {
    return state::RailStatusInputs{context.agent_version,
                                   context.not_usb ? state::Transport::Wireless : state::Transport::Usb,
                                   session_state_of(context)};
}

}  // namespace veltrani::agent
