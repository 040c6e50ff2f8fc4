// The console host's texts: its status block and the words for the agent's
// states and the ways a stop ends; the tray words its quit with the same
// naming of the phones a stop left.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/host/device_answer.hpp"
#include "veltrani/host/devices.hpp"
#include "veltrani/host/supervisor.hpp"

namespace veltrani::host {

std::string_view console_state_text(AgentState state);
std::string_view console_stop_text(StopOutcome outcome);
// The same, said of a run in which a device showed a simulated location
// (`held_location`) or none did.
std::string_view console_stop_text(StopOutcome outcome, bool held_location);
// What the console host prints once the stop has ended: the texts above,
// except that an agent that could not clear every phone is said of the
// phones its last statuses (`after`, read once it has exited) name: those its
// clear did not reach, whether they had shown a location, and those cleared.
std::string console_stop_report(StopOutcome outcome, bool held_location, const std::vector<DeviceSnapshot>& after);
// "<lead>, but its clear did not reach A and B, which may still show the
// simulated location. Connect it and start ... Nor did it reach C, which had
// not confirmed showing a simulated location. It cleared D.", from the
// fresh statuses in `after` that say the agent stopped; none when none of
// them names a phone its clear did not reach. Names are made printable (a
// control character becomes U+FFFD). Both front ends name the phones with
// it, so they never disagree on which may still show a location.
std::optional<std::string> uncleared_stop_text(std::string_view lead, const std::vector<DeviceSnapshot>& after);
// Whether a fresh status in the list says its device shows (or holds) a
// simulated location.
bool holds_a_location(const std::vector<DeviceSnapshot>& devices);

// "agent: <state>", then one line per device (label padded to 24
// characters, session / transport, the stale note) with its advice and error
// lines; with no devices the no-devices text continues the first line. No
// final line break.
std::string render_status_block(AgentState state, const std::vector<DeviceSnapshot>& devices);
// With what is known of the agent beside its devices.
std::string render_status_block(AgentState state, const std::vector<DeviceSnapshot>& devices,
                                const AgentFacts& facts);

}  // namespace veltrani::host
