#include "veltrani/host/console_text.hpp"

#include <algorithm>

#include "veltrani/host/device_answer.hpp"
#include "veltrani/utf8.hpp"

namespace veltrani::host {
namespace {

constexpr std::size_t kLabelWidth = 24;

std::string_view session_name(const DeviceSnapshot& d) {
    // A stale status says nothing about what the device shows now.
    if (d.stale) return "Idle";
    switch (d.status.report.session) {
        case state::SessionState::Idle: return "Idle";
        case state::SessionState::Spoofing: return "Spoofing";
        case state::SessionState::Lost: return "Lost";
    }
    return "Idle";
}

std::string_view transport_name(state::Transport t) {
    switch (t) {
        case state::Transport::Usb: return "Usb";
        case state::Transport::Wireless: return "Wireless";
        case state::Transport::Unknown: return "Unknown";
    }
    return "Unknown";
}

std::size_t character_count(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) utf8::next_code_point(s, i);
    return count;
}

// Texts from the state files (the phone's name, the agent's advice and error)
// go to a terminal: a control character there could move the cursor, recolour
// or retitle it, or break the block's lines, so each becomes U+FFFD.
std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t c = utf8::next_code_point(s, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) out += "\uFFFD";
        else out.append(s.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::string_view console_state_text(AgentState state) {
    switch (state) {
        case AgentState::Running: return "running";
        case AgentState::Stopped: return "paused";
        case AgentState::Restarting: return "restarting after an unexpected exit";
        case AgentState::GaveUp: return "stopped (auto-restart gave up \u2014 needs a manual restart)";
    }
    return "";
}

std::string_view console_stop_text(StopOutcome outcome) {
    switch (outcome) {
        case StopOutcome::Exited: return "Agent cleared the spoof and exited. Phone is back on its real location.";
        case StopOutcome::NotRunning: return "Agent was not running.";
        case StopOutcome::Killed:
            return "Agent overstayed the grace period and was terminated. The spoof was NOT cleared \u2014 the device "
                   "will revert on its own timeout (~1-2 min).";
        case StopOutcome::ExitedUncleared:
            return "Agent exited but could not reach every phone to clear it. The spoof was NOT cleared on those "
                   "\u2014 the device will revert on its own timeout (~1-2 min).";
    }
    return "";
}

std::string_view console_stop_text(StopOutcome outcome, bool held_location) {
    // Nothing was ever shown on a phone: there was no spoof to clear.
    if (outcome == StopOutcome::Exited && !held_location) return "Agent exited. No phone was showing a simulated location.";
    return console_stop_text(outcome);
}

bool holds_a_location(const std::vector<DeviceSnapshot>& devices) {
    return std::any_of(devices.begin(), devices.end(), [](const DeviceSnapshot& d) {
        return !d.stale && d.status.report.session != state::SessionState::Idle;
    });
}

std::string render_status_block(AgentState state, const std::vector<DeviceSnapshot>& devices) {
    return render_status_block(state, devices, AgentFacts{});
}

std::string render_status_block(AgentState state, const std::vector<DeviceSnapshot>& devices,
                                const AgentFacts& facts) {
    std::string out = "agent: ";
    if (facts.other_agent_holds_lock) out += kConsoleOtherAgentText;
    else out += console_state_text(state);
    if (devices.empty()) {
        if (facts.device_service_missing)
            out += "   (" + std::string(kDeviceServiceMissingTitle) + " \u2014 " +
                   std::string(kDeviceServiceMissingAdvice) + ")";
        else
            out += "   (no devices yet \u2014 connect, unlock, and trust an iPhone over USB)";
        return out;
    }
    for (const auto& d : devices) {
        const std::string label = printable(device_label(d));
        out += "\n  ";
        out += label;
        for (std::size_t n = character_count(label); n < kLabelWidth; ++n) out += ' ';
        out += ' ';
        out += session_name(d);
        out += " / ";
        out += transport_name(d.status.report.transport);
        if (d.stale) out += "  [stale \u2014 agent not publishing]";
        // The error has its own line below.
        if (const DeviceAnswer answer = device_answer(d); !answer.advice.empty() && !answer.advice_is_error)
            out += "\n      -> " + printable(answer.advice);
        if (d.status.report.error) out += "\n      !  " + printable(*d.status.report.error);
    }
    return out;
}

}  // namespace veltrani::host
