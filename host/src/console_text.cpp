/*
 * Puts the agent's state, the outcome of a stop and the device snapshots into words for a
 * terminal. The status block takes session and transport straight from each snapshot and leaves
 * the choice of advice to device_answer. The stop report instead compares each phone's last advice
 * with the agent's known texts, to name the phones that its clear did or did not reach. Labels,
 * advice and errors pass through printable before they join the output.
 */
#include "veltrani/host/console_text.hpp"

#include <algorithm>
#include <utility>

#include "veltrani/host/device_answer.hpp"
#include "veltrani/state/remediation.hpp"
#include "veltrani/state/udid.hpp"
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
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new session state is left out.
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
    // next_code_point moves i itself, so the loop header advances only the count. An "é" stored as
    // two bytes counts once.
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
        // The second range is DEL and the C1 controls, which some terminals obey like escape
        // sequences. Tab and newline fall under the first, so "A\nB" stays on one line. Other
        // characters keep their original bytes.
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
            // Nothing here knows whether or when a phone goes back by itself.
            return "Agent exited but could not reach every phone to clear it; those phones may still show the "
                   "simulated location.";
    }
    return "";
}

std::string_view console_stop_text(StopOutcome outcome, bool held_location) {
    // Nothing was ever shown on a phone: there was no spoof to clear.
    if (outcome == StopOutcome::Exited && !held_location) return "Agent exited. No phone was showing a simulated location.";
    return console_stop_text(outcome);
}

namespace {

// "A", "A and B", "A, B and C".
std::string joined_labels(const std::vector<std::string>& labels) {
    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out += i + 1 == labels.size() ? " and " : ", ";
        out += labels[i];
    }
    return out;
}

// The whole text is compared, byte for byte, so the agent's wording acts as a key here. Stale
// snapshots are skipped, because their text no longer speaks for the phone.
std::vector<std::string> labels_with_remediation(const std::vector<DeviceSnapshot>& devices, std::string_view text) {
    std::vector<std::string> out;
    for (const auto& d : devices)
        if (!d.stale && d.status.report.remediation == text) out.push_back(printable(device_label(d)));
    return out;
}

}  // namespace

std::optional<std::string> uncleared_stop_text(std::string_view lead, const std::vector<DeviceSnapshot>& after) {
    // The agent's last statuses name the phones its clear did not reach.
    const auto may_show = labels_with_remediation(after, state::kRemediationStoppedNotCleared);
    const auto unconfirmed = labels_with_remediation(after, state::kRemediationStoppedUnconfirmed);
    const auto cleared = labels_with_remediation(after, state::kRemediationStoppedCleared);
    // With no unreached phone to name there is no report, even if some phones were cleared; the
    // caller then falls back to its general sentence.
    if (may_show.empty() && unconfirmed.empty()) return std::nullopt;
    std::string out = std::string(lead) + ", but its clear did not reach ";
    if (!may_show.empty()) {
        out += joined_labels(may_show);
        out += ", which may still show the simulated location. Connect it and start Veltrani GPS again with no location "
               "chosen: it clears it as soon as it reaches the iPhone.";
        // The sentence about the first group has ended, so the second group needs an opening of
        // its own. If only unconfirmed phones exist, their labels follow directly on "did not
        // reach".
        if (!unconfirmed.empty()) out += " Nor did it reach ";
    }
    if (!unconfirmed.empty()) {
        out += joined_labels(unconfirmed);
        out += ", which had not confirmed showing a simulated location.";
    }
    if (!cleared.empty()) out += " It cleared " + joined_labels(cleared) + ".";
    return out;
}

std::string console_stop_report(StopOutcome outcome, bool held_location, const std::vector<DeviceSnapshot>& after) {
    // The statuses matter only for an uncleared exit, and held_location only for the other
    // outcomes.
    if (outcome != StopOutcome::ExitedUncleared) return std::string(console_stop_text(outcome, held_location));
    if (auto named = uncleared_stop_text("Agent exited", after)) return std::move(*named);
    return std::string(console_stop_text(outcome));
}

bool holds_a_location(const std::vector<DeviceSnapshot>& devices) {
    return std::any_of(devices.begin(), devices.end(), [](const DeviceSnapshot& d) {
        // A lost session counts as well as a running one, and the connection isn't consulted; a
        // stale status never counts.
        return !d.stale && d.status.report.session != state::SessionState::Idle;
    });
}

namespace {

// Two rows of one label (two phones named alike, or unnamed phones of one
// chip family) are told apart by as much of their udids as that takes.
std::vector<std::string> row_labels(const std::vector<DeviceSnapshot>& devices) {
    std::vector<std::string> udids;
    std::vector<std::string> labels;
    for (const auto& d : devices) {
        udids.push_back(d.status.udid);
        labels.push_back(device_label(d));
    }
    // Counting goes on in labels while out is changed. If the renamed rows were counted, the
    // second of two twins would look unique and keep its bare label.
    std::vector<std::string> out = labels;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (std::count(labels.begin(), labels.end(), labels[i]) < 2) continue;
        const std::string shown = state::short_udid(udids[i], udids);
        // A label that equals the udid fallback means an unnamed phone, so the longer udid part
        // replaces the short one. With "abc" as the part to show, a named twin "Mia" becomes "Mia
        // (abc…)" and an unnamed one "Device abc…".
        const bool named = labels[i] != "Device " + std::string(state::udid8(udids[i])) + "\u2026";
        out[i] = named ? labels[i] + " (" + shown + "\u2026)" : "Device " + shown + "\u2026";
    }
    return out;
}

}  // namespace

std::string render_status_block(AgentState state, const std::vector<DeviceSnapshot>& devices) {
    return render_status_block(state, devices, AgentFacts{});
}

std::string render_status_block(AgentState state, const std::vector<DeviceSnapshot>& devices,
                                const AgentFacts& facts) {
    std::string out = "agent: ";
    // When another agent holds the lock, that text takes the place of the state, which isn't
    // printed at all.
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
    // Labels are worked out over the whole list before the first row, since telling twins apart
    // needs all of them. They are compared raw and made printable afterwards.
    const std::vector<std::string> labels = row_labels(devices);
    for (std::size_t row = 0; row < devices.size(); ++row) {
        const DeviceSnapshot& d = devices[row];
        const std::string label = printable(labels[row]);
        out += "\n  ";
        out += label;
        // Padding is counted in characters after the replacement of control characters, so the
        // session column lines up for accented names too. A label of 10 gets 14 spaces here; one
        // of 24 or more gets none, is not cut, and is kept apart by the single space that follows.
        for (std::size_t n = character_count(label); n < kLabelWidth; ++n) out += ' ';
        out += ' ';
        out += session_name(d);
        out += " / ";
        out += transport_name(d.status.report.transport);
        if (d.stale) out += "  [stale \u2014 agent not publishing]";
        const DeviceAnswer answer = device_answer(d);
        if (answer.may_still_show) out += "  [" + std::string(kMayStillShowText) + "]";
        // The error has its own line below.
        if (!answer.advice.empty() && !answer.advice_is_error) out += "\n      -> " + printable(answer.advice);
        // Taken from the report itself, so it also shows on stale rows and beside other advice,
        // where device_answer would have passed it over.
        if (d.status.report.error) out += "\n      !  " + printable(*d.status.report.error);
    }
    return out;
}

}  // namespace veltrani::host
