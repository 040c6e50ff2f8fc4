/*
 * Boils one device snapshot down to a single kind, a short line and a piece of advice. The first
 * matching condition wins, in this order: paused, stale, spoofing, named cause, lost hold, not
 * connected, publish error, other advice, ready. The mark that a phone may still show a location
 * is added last, since it depends on the kind and advice already chosen. Facts about the agent as
 * a whole come separately, from the device index file and the supervisor.
 */
#include "veltrani/host/device_answer.hpp"

#include "veltrani/platform/files.hpp"
#include "veltrani/state/device_index.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/state/remediation.hpp"

namespace veltrani::host {
namespace {

constexpr std::size_t kMaxIndexBytes = 4u * 1024 * 1024;

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(kSpace);
    // A blank text has to leave here, since substr throws on a start of npos. Otherwise "  ab "
    // gives first 2 and last 3, so length 2. The result is a view into the input and must not
    // outlive it.
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The cause the status names by kind. The app flag predates the cause
// member: alone, it is the cause; beside the agent's other advice, that
// advice goes first.
std::optional<state::StatusCause> named_cause(const state::StatusReport& report) {
    // Other names nothing specific, so it is treated like no cause and the app flag still gets its
    // turn.
    if (report.cause && *report.cause != state::StatusCause::Other) return report.cause;
    if (report.companion_app_missing && trimmed(report.remediation).empty()) return state::StatusCause::AppMissing;
    return std::nullopt;
}

std::string_view cause_line(state::StatusCause cause) {
    switch (cause) {
        case state::StatusCause::Untrusted: return "tap Trust on your iPhone";
        case state::StatusCause::DeveloperModeOff: return "Developer Mode is off";
        case state::StatusCause::NoDeveloperImage: return "no developer image";
        case state::StatusCause::AppMissing: return "the Veltrani app is needed";
        case state::StatusCause::WaitingForApp: return "waiting for the Veltrani app";
        case state::StatusCause::ConnectionLost: return "connection lost";
        case state::StatusCause::DeviceServiceMissing: return "Apple's device service is missing";
        case state::StatusCause::Other: break;
    }
    // Fallback for Other, which named_cause never returns.
    return "not ready";
}

// The agent's own advice, else its error: what the status says in words.
std::string said_in_words(const state::StatusReport& report, bool* is_error = nullptr) {
    // Advice made only of white space counts as none and lets the error speak. is_error is set
    // when the error is used but never cleared, so the caller must start it at false.
    if (const auto advice = trimmed(report.remediation); !advice.empty()) return std::string(advice);
    if (report.error)
        if (const auto error = trimmed(*report.error); !error.empty()) {
            if (is_error) *is_error = true;
            return std::string(error);
        }
    return {};
}

// A named cause mostly brings its own fixed text, whatever the agent wrote: an untrusted phone
// gets the Trust advice even if the report carries another. A lost connection is the exception and
// keeps the agent's words when there are some.
std::string cause_advice(state::StatusCause cause, const state::StatusReport& report) {
    switch (cause) {
        case state::StatusCause::Untrusted: return std::string(state::kRemediationTapTrust);
        case state::StatusCause::DeveloperModeOff: return std::string(state::kRemediationEnableDeveloperMode);
        case state::StatusCause::NoDeveloperImage: return std::string(state::kRemediationNoDeveloperImage);
        case state::StatusCause::AppMissing: return std::string(state::kRemediationCompanionAppMissing);
        case state::StatusCause::WaitingForApp: return std::string(state::kRemediationWaitingForApp);
        case state::StatusCause::DeviceServiceMissing: return std::string(state::kRemediationDeviceServiceMissing);
        case state::StatusCause::ConnectionLost: {
            // The agent knows which road went: the cable's or the service's.
            std::string advice(trimmed(report.remediation));
            return advice.empty() ? std::string(state::kRemediationReconnecting) : advice;
        }
        case state::StatusCause::Other: break;
    }
    return said_in_words(report);
}

// The agent's texts for a phone that may still show a location say so in
// their own words; the mark beside them would only repeat it.
bool says_it_may_still_show(std::string_view advice) {
    // Only an exact match counts. If one of these texts were extended on the way here, the mark
    // would appear beside it again.
    for (std::string_view text : {state::kRemediationStoppedNotCleared, state::kRemediationLeftNotCleared,
                                  state::kRemediationLeftoverNotCleared, state::kRemediationClearNotLanded})
        if (advice == text) return true;
    return false;
}

// What the agent says once the clear an earlier run owed has landed (or is
// no longer needed): news about the phone, not something in the way.
bool is_settled_note(std::string_view advice) {
    return advice == state::kRemediationLeftoverCleared || advice == state::kRemediationLeftoverNoImage;
}

std::string_view spoofing_line(state::Transport transport) {
    switch (transport) {
        case state::Transport::Usb: return "spoofing over USB";
        case state::Transport::Wireless: return "spoofing over Wi-Fi";
        case state::Transport::Unknown: break;
    }
    return "spoofing";
}

DeviceAnswer device_answer_unmarked(const DeviceSnapshot& device) {
    const auto& report = device.status.report;
    DeviceAnswer a;
    a.cause = named_cause(report);
    bool from_error = false;
    // With a cause the report's error isn't looked at, so from_error stays false and the advice is
    // not flagged as an error.
    const std::string advice = a.cause ? cause_advice(*a.cause, report) : said_in_words(report, &from_error);
    a.advice_is_error = from_error;
    // Checked first, so a phone that is both paused and stale reads as paused.
    if (device.paused) {
        // What the status said before the pause stays the advice.
        a.kind = AnswerKind::Paused;
        a.line = "paused";
        a.advice = advice;
        return a;
    }
    // Has to come before the session check, or an old status would still claim that the phone is
    // being spoofed.
    if (device.stale) {
        a.kind = AnswerKind::Stale;
        a.line = "not reachable";
        a.advice = advice;
        return a;
    }
    // A session held for a device that is not reached shows nothing on it.
    if (report.session == state::SessionState::Spoofing && report.connected) {
        a.kind = AnswerKind::Spoofing;
        a.line = std::string(spoofing_line(report.transport));
        // A named cause outranks the failed publishing. Otherwise the new sentence replaces the
        // advice, and the error flag is cleared because the text is no longer the report's error.
        if (!a.cause && device.status.publish_error) {
            a.advice = device_display_name(device) + " isn't receiving updates from this PC";
            a.advice_is_error = false;
        } else
            a.advice = advice;
        return a;
    }
    if (a.cause) {
        a.kind = AnswerKind::Blocked;
        a.line = std::string(cause_line(*a.cause));
        a.advice = advice;
        return a;
    }
    a.advice = advice;
    // Asked before the connection, so a lost hold on an unplugged phone reads as lost. A session
    // still marked Spoofing on an unconnected phone falls through to unreachable.
    if (report.session == state::SessionState::Lost) {
        a.kind = AnswerKind::HoldLost;
        a.line = "location hold lost";
    } else if (!report.connected) {
        a.kind = AnswerKind::Unreachable;
        a.line = "not reachable";
    } else if (device.status.publish_error) {
        a.kind = AnswerKind::NotReady;
        a.line = "not receiving updates from this PC";
        a.advice = device_display_name(device) + " isn't receiving updates from this PC";
        a.advice_is_error = false;
    } else if (!advice.empty() && !is_settled_note(advice)) {
        // The agent's error lands here too when it stood in for missing advice, so an error alone
        // keeps a phone from being ready.
        a.kind = AnswerKind::NotReady;
        a.line = "not ready";
    } else {
        // A settled note still travels in advice, so a ready phone can have something to say.
        a.kind = AnswerKind::Ready;
        a.line = "ready";
    }
    return a;
}

}  // namespace

DeviceAnswer device_answer(const DeviceSnapshot& device) {
    DeviceAnswer a = device_answer_unmarked(device);
    const auto& report = device.status.report;
    // A spoofing phone is expected to show the location, so it gets no mark. A stale or paused one
    // does, if the report says so and the advice doesn't already.
    a.may_still_show = report.may_still_show && a.kind != AnswerKind::Spoofing && !says_it_may_still_show(a.advice);
    return a;
}

AgentFacts read_agent_facts(const Path& data_dir) {
    AgentFacts facts;
    auto text = platform::read_file_bounded(state::device_index_path(data_dir), kMaxIndexBytes);
    // Without text to parse the facts keep their defaults, so an unreadable index doesn't claim
    // that the service is missing. An index that fails to parse ends the same way.
    if (!text || !*text) return facts;
    auto index = state::read_device_index_json(**text);
    if (index && index->device_service == false) facts.device_service_missing = true;
    return facts;
}

AgentFacts agent_facts(AgentSupervisor& supervisor) {
    AgentFacts facts = read_agent_facts(supervisor.data_dir());
    // Added here because the lock is known to the supervisor, not to the index file. Both are
    // asked anew on each call.
    facts.other_agent_holds_lock = supervisor.other_agent_holds_lock();
    return facts;
}

}  // namespace veltrani::host
