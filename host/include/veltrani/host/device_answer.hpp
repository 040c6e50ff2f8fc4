// What the front ends say about one device, and about the agent as a whole,
// decided once from the status the agent published: by the status's fields
// and the cause it names by kind, never by the wording of its texts. The
// panel row, the tray's tooltip and the console host all show this answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veltrani/host/devices.hpp"
#include "veltrani/host/supervisor.hpp"

namespace veltrani::host {

enum class AnswerKind : std::uint8_t {
    Paused,       // the user paused the device here
    Stale,        // the agent stopped publishing it
    Spoofing,     // the phone shows the location
    Blocked,      // a cause the status names by kind keeps it from being moved
    HoldLost,     // the location session was lost
    Unreachable,  // the phone is not reached
    NotReady,     // reached, with advice or an error the agent gave in words
    Ready,        // reached and can be moved
};

struct DeviceAnswer {
    AnswerKind kind = AnswerKind::Ready;
    std::optional<state::StatusCause> cause;  // the cause the status names, whatever the kind
    // The tooltip's one line after the device's label, e.g. "ready".
    std::string line;
    // What to do, trimmed; empty when there is nothing to do.
    std::string advice;
    // The advice is the status's error text, for want of any advice.
    bool advice_is_error = false;
    // The status marks the phone as one that may still show a simulated
    // location no clear has reached since: each front end says so beside the
    // advice (kMayStillShowText). False while it spoofs, which says more, and
    // when the advice itself already says it.
    bool may_still_show = false;
};

// The device's answer. A cause the status names comes before a publish
// error and before the agent's own advice text.
DeviceAnswer device_answer(const DeviceSnapshot& device);

// What the front ends know of the agent beside its devices.
struct AgentFacts {
    // devices.json says nothing answers on the device service's address.
    bool device_service_missing = false;
    // Another agent holds the data folder's lock: this front end's agent
    // cannot run, and its Pause does not reach the other one.
    bool other_agent_holds_lock = false;
};

// The facts devices.json carries; the lock is the supervisor's to tell.
AgentFacts read_agent_facts(const Path& data_dir);
// Both: devices.json in the supervisor's data folder, and its lock.
AgentFacts agent_facts(AgentSupervisor& supervisor);

// What a marked phone may still show, as the front ends add it.
inline constexpr std::string_view kMayStillShowText = "may still show the simulated location";

// The texts of the agent-level answers.
inline constexpr std::string_view kDeviceServiceMissingTitle = "Apple's device service is missing";
inline constexpr std::string_view kDeviceServiceMissingAdvice =
    "Nothing on this PC can see an iPhone without it. Install it from Set Up\u2026, or run: winget install --id "
    "Apple.AppleMobileDeviceSupport -e";
// The tooltip's short form: the notification area keeps 127 units.
inline constexpr std::string_view kDeviceServiceMissingNotice =
    "Install it from Set Up\u2026 (winget: Apple.AppleMobileDeviceSupport)";
inline constexpr std::string_view kOtherAgentTitle = "Another agent is running";
inline constexpr std::string_view kOtherAgentDetail =
    "It holds this data folder, so Pause here can't reach it \u2014 stop the other agent first";
inline constexpr std::string_view kOtherAgentLine = "Another agent is running \u2014 Pause here can't reach it";
inline constexpr std::string_view kOtherAgentNotice = "Stop the other agent to use this one.";
inline constexpr std::string_view kConsoleOtherAgentText =
    "another agent holds this data folder (the devices below are its; stopping here can't reach it)";

}  // namespace veltrani::host
